/**
 * When a typed value counts as meant: a while after the last keystroke, or at
 * once (blur, Enter). The callback hears the trimmed value, and only when it
 * differs from the one it heard last.
 */
export interface Settler {
  /** A keystroke: settles `value` after the delay unless another comes first. */
  typed(value: string): void;
  /** Settles `value` now. */
  now(value: string): void;
  dispose(): void;
}

export function createSettler(delayMs: number, onSettle: (value: string) => void): Settler {
  let timer: ReturnType<typeof setTimeout> | undefined;
  let last = '';
  const settle = (value: string) => {
    clearTimeout(timer);
    timer = undefined;
    const trimmed = value.trim();
    if (trimmed === last) return;
    last = trimmed;
    onSettle(trimmed);
  };
  return {
    typed(value) {
      clearTimeout(timer);
      timer = setTimeout(() => settle(value), delayMs);
    },
    now: settle,
    dispose() {
      clearTimeout(timer);
    },
  };
}
