import { useLayoutEffect, useRef, type RefObject } from "react";

// Escape and the page's layers drawn over the console. Escape closes the
// topmost open layer wherever the focus is: in that layer, in a layer below
// it, or on the page itself (where a click on a layer's text leaves it, and
// where a handler on the layer's own element would never see the key). The
// key is taken on the window's capture phase and stops there, so no layer
// below (nor the decision dialog) closes with it.
//
// "Topmost" is by drawing level (the z-index each layer is drawn at), then by
// opening order. A passive layer (the diagnostics panel) never closes on
// Escape; a key aimed into it while it is drawn above the topmost layer that
// closes is left alone.

/** The drawing levels, as the layers' z-index classes draw them. */
export const LAYER_LEVEL = {
  /** History dialog, export result, setup wizard. */
  dialog: 50,
  /** The floating diagnostics panel. */
  panel: 52,
  provisioning: 54,
  logViewer: 56,
  /** The administrator password prompt, above everything. */
  prompt: 60,
} as const;

interface Layer {
  root: RefObject<HTMLElement | null>;
  close: RefObject<(() => void) | undefined>;
  level: number;
  order: number;
}

const layers: Layer[] = [];
let opened = 0;

const above = (a: Layer, b: Layer) => a.level > b.level || (a.level === b.level && a.order > b.order);

function onKeyDown(e: KeyboardEvent): void {
  if (e.key !== "Escape") return;
  let top: Layer | null = null;
  for (const layer of layers) {
    if (layer.close.current && (top === null || above(layer, top))) top = layer;
  }
  if (top === null) return;
  const target = e.target instanceof Node ? e.target : null;
  const intoPassiveAbove = layers.some((l) => !l.close.current && above(l, top) && target !== null && l.root.current?.contains(target));
  if (intoPassiveAbove) return;
  e.stopPropagation();
  top.close.current?.();
}

/**
 * Counts the calling layer as open while `open` holds, drawn at `level` with
 * `root` as its element. Escape calls `close` while this layer is the topmost
 * one; without `close` the layer is passive.
 */
export function useEscapeLayer(open: boolean, root: RefObject<HTMLElement | null>, level: number, close?: () => void): void {
  const closeRef = useRef(close);
  closeRef.current = close;
  useLayoutEffect(() => {
    if (!open) return;
    const layer: Layer = { root, close: closeRef, level, order: ++opened };
    if (layers.length === 0) window.addEventListener("keydown", onKeyDown, true);
    layers.push(layer);
    return () => {
      layers.splice(layers.indexOf(layer), 1);
      if (layers.length === 0) window.removeEventListener("keydown", onKeyDown, true);
    };
  }, [open, root, level]);
}
