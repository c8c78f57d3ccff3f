/** The name card: which name it shows, and the names it came from. */

export class CardStore {
  name = $state<string | null>(null);
  history = $state<string[]>([]);
  readonly canGoBack = $derived(this.history.length > 0);

  open(text: string): void {
    const name = text.trim();
    if (name === '') return;
    if (this.name !== null && this.name !== name) this.history.push(this.name);
    this.name = name;
  }

  back(): boolean {
    const previous = this.history.pop();
    if (previous === undefined) return false;
    this.name = previous;
    return true;
  }

  close(): void {
    this.name = null;
    this.history = [];
  }
}

export const card = new CardStore();
