/**
 * Counters raised when a page changes something another part of the window
 * shows without asking again on its own: the getting-started list, for one.
 */
export const changes = $state({ settings: 0 });

/** The settings were saved (the chat hubs, for one). */
export function settingsChanged(): void {
  changes.settings += 1;
}
