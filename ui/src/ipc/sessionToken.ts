// The run's token on the page served over loopback. The station prints its
// address with the token in the query (`/?token=<token>`); the page keeps
// the token in this tab's session storage (which belongs to the station's
// origin, port included) and takes it out of the address bar, so a reload
// or a bookmark of the page never shows it. The page sends it only as the
// Bearer header of its own requests: nothing the browser sends by itself
// (a cookie, which browsers hand to every port of 127.0.0.1) carries it.

const KEY = "gate-station-token";

function stored(storage: Storage | null): string | null {
  try {
    return storage?.getItem(KEY) ?? null;
  } catch {
    return null;
  }
}

/**
 * The token for this tab: the one in the address when it holds one (stored
 * and removed from the address), else the one stored earlier in this tab;
 * null when there is none.
 */
export function takeSessionToken(win: Window = window): string | null {
  let storage: Storage | null = null;
  try {
    storage = win.sessionStorage;
  } catch {
    storage = null;
  }
  const address = new URL(win.location.href);
  const given = address.searchParams.get("token");
  if (given === null) return stored(storage);
  address.searchParams.delete("token");
  win.history.replaceState(win.history.state, "", address.pathname + address.search + address.hash);
  try {
    storage?.setItem(KEY, given);
  } catch {
    // Without storage the token lasts as long as this page.
  }
  return given;
}

/** The token stored earlier in this tab, leaving the address as it is; null when there is none. */
export function storedSessionToken(win: Window = window): string | null {
  try {
    return stored(win.sessionStorage);
  } catch {
    return null;
  }
}
