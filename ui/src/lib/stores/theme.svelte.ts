/** The colour theme, kept in local storage and shown as data-theme on <html>. */

export const THEMES = ['system', 'light', 'dark', 'breeze', 'adwaita'] as const;
export type Theme = (typeof THEMES)[number];
export const THEME_KEY = 'vorn.theme';

type Store = Pick<Storage, 'getItem' | 'setItem'>;

function localStore(): Store | undefined {
  try {
    return typeof localStorage === 'undefined' ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export function readTheme(storage: Store | undefined): Theme {
  let value: string | null = null;
  try {
    value = storage?.getItem(THEME_KEY) ?? null;
  } catch {
    value = null;
  }
  return (THEMES as readonly string[]).includes(value ?? '') ? (value as Theme) : 'system';
}

export function applyTheme(root: HTMLElement, theme: Theme): void {
  if (theme === 'system') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', theme);
}

export class ThemeStore {
  current = $state<Theme>('system');

  /** Reads the stored theme and shows it; runs before the root mounts. */
  applyStored(): void {
    this.current = readTheme(localStore());
    applyTheme(document.documentElement, this.current);
  }

  set(theme: Theme): void {
    this.current = theme;
    applyTheme(document.documentElement, theme);
    try {
      localStore()?.setItem(THEME_KEY, theme);
    } catch {
      // A full or disabled storage only means the choice is not remembered.
    }
  }
}

export const theme = new ThemeStore();
