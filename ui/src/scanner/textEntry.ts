/**
 * A text-entry element: INPUT, TEXTAREA, SELECT, anything content-editable,
 * or anything inside a region marked `data-scanner-release`. The scanner's
 * focus keeper never takes the focus away from one.
 */
export function isTextEntry(el: Element | EventTarget | null | undefined): boolean {
  if (!(el instanceof Element)) return false;
  const tag = el.tagName;
  if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT") return true;
  if (el instanceof HTMLElement && el.isContentEditable) return true;
  return el.closest("[data-scanner-release]") !== null;
}
