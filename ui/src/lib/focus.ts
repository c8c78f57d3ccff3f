/** Focus helpers for controls that appear in place of others. */

/** An action: focuses the element as soon as it is shown. */
export function focusOnMount(node: HTMLElement): void {
  node.focus();
}
