/**
 * Services of the host window: file dialogs, the clipboard, the opener and
 * drag and drop. They travel like commands (see bridge.ts) and reject with a
 * VornError like them.
 */
import { invoke, listen } from './bridge';
import { normaliseError } from './errors';

async function service<R>(name: string, args: Record<string, unknown> = {}): Promise<R> {
  try {
    return (await invoke(`shell:${name}`, args)) as R;
  } catch (e) {
    throw normaliseError(e);
  }
}

/** The paths picked, or null when the dialog was cancelled. */
export function openDialog(options: { title: string; multiple?: boolean }): Promise<string[] | null> {
  return service('dialog_open', { title: options.title, multiple: options.multiple ?? false });
}

/** The path chosen, or null when the dialog was cancelled. */
export function saveDialog(options: { title: string; defaultPath?: string | null }): Promise<string | null> {
  return service('dialog_save', { title: options.title, defaultPath: options.defaultPath ?? null });
}

export function readClipboard(): Promise<string | null> {
  return service('clipboard_read');
}

export function writeClipboard(text: string): Promise<void> {
  return service('clipboard_write', { text });
}

/** Opens an http or https address in the user's browser. */
export function openUrl(url: string): Promise<void> {
  return service('open_url', { url });
}

/** Shows a file in the system's file manager. */
export function reveal(path: string): Promise<void> {
  return service('reveal', { path });
}

export interface DragHandlers {
  over?: () => void;
  drop?: (paths: string[]) => void;
  leave?: () => void;
}

/** Follows files dragged onto the window; the returned function stops it. */
export function onDragDrop(handlers: DragHandlers): () => void {
  const stops = [
    listen('shell:drag-over', () => handlers.over?.()),
    listen('shell:drag-drop', (payload) => {
      const paths = (payload as { paths?: unknown } | null)?.paths;
      handlers.drop?.(Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string') : []);
    }),
    listen('shell:drag-leave', () => handlers.leave?.()),
  ];
  return () => stops.forEach((stop) => stop());
}
