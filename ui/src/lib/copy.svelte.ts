/** Copying with a short "copied" acknowledgement. */
import { openUrl, writeClipboard } from './shell';

export const COPIED_MS = 1200;

/** A copy action whose `copied` flag stays up for 1200 ms after success. */
export function copier() {
  let copied = $state(false);
  let timer: ReturnType<typeof setTimeout> | undefined;
  return {
    get copied() {
      return copied;
    },
    async copy(text: string): Promise<void> {
      try {
        await writeClipboard(text);
      } catch {
        return; // Nothing to acknowledge; the clipboard said no.
      }
      copied = true;
      clearTimeout(timer);
      timer = setTimeout(() => (copied = false), COPIED_MS);
    },
    dispose(): void {
      clearTimeout(timer);
    },
  };
}

/** Opens an address in the browser, or copies it when that fails. */
export async function openOrCopy(url: string): Promise<void> {
  try {
    await openUrl(url);
  } catch {
    await writeClipboard(url).catch(() => undefined);
  }
}
