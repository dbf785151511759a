import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";
import { setTransport } from "../ipc/client";

// jsdom lays nothing out; give elements a window-sized box so the roster
// table's virtualiser renders the rows in view.
Object.defineProperty(HTMLElement.prototype, "clientHeight", { configurable: true, get: () => 600 });
Object.defineProperty(HTMLElement.prototype, "clientWidth", { configurable: true, get: () => 1024 });

// findBy… and waitFor wait for what the page shows; the default second is
// too short for a loaded machine, so only a hung test reaches this bound.
configure({ asyncUtilTimeout: 20_000 });

afterEach(() => {
  cleanup();
  setTransport(null);
  window.localStorage.clear();
});
