/** Small clocks: a throttle gate and a poller that rests while the page is hidden. */

/** A gate that opens at most once per period; the first call always passes. */
export function throttleGate(periodMs: number, now: () => number = Date.now): () => boolean {
  let last = -Infinity;
  return () => {
    const t = now();
    if (t - last < periodMs) return false;
    last = t;
    return true;
  };
}

export function documentVisible(): boolean {
  return typeof document === 'undefined' || document.visibilityState === 'visible';
}

/**
 * Runs `tick` at once and then every `periodMs`; a tick that comes while the
 * document is hidden does nothing. The returned function stops the poller.
 */
export function startPoller(tick: () => void, periodMs: number, visible: () => boolean = documentVisible): () => void {
  tick();
  const timer = setInterval(() => {
    if (visible()) tick();
  }, periodMs);
  return () => clearInterval(timer);
}
