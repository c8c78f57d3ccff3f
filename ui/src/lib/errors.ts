/** The one error type every command call rejects with. */
export class VornError extends Error {
  override readonly name = 'VornError';
  readonly kind: string;
  readonly data: Record<string, unknown>;

  constructor(kind: string, message: string, data?: unknown) {
    super(message);
    this.kind = kind;
    this.data = isPlainObject(data) ? data : {};
  }

  /** The price a recipient asks of strangers, when the rejection names one. */
  get priceSats(): number | null {
    const price = this.data.price_sats;
    return typeof price === 'number' ? price : null;
  }

  /** True for failures that come from reaching the node at all. */
  get isConnectivity(): boolean {
    return this.kind === 'unreachable' || this.kind === 'unauthorized' || this.kind === 'config';
  }

  /** The advice shown under the message, when the kind has one. */
  get hint(): string | null {
    return hintFor(this.kind);
  }
}

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

/**
 * Turns whatever a call rejected with into a VornError: a VornError passes
 * unchanged, a {kind, message[, data]} object keeps its fields, and anything
 * else (the shell's plain-text refusals, a failed fetch) becomes "internal".
 */
export function normaliseError(raw: unknown): VornError {
  if (raw instanceof VornError) return raw;
  if (isPlainObject(raw) && typeof raw.kind === 'string' && typeof raw.message === 'string') {
    return new VornError(raw.kind, raw.message, raw.data);
  }
  if (raw instanceof Error) return new VornError('internal', raw.message);
  return new VornError('internal', String(raw));
}

const HINTS: Readonly<Record<string, string>> = {
  unreachable: 'Make sure your BitNames node is running, then check the address in Settings.',
  unauthorized: 'Check the username and password (or token) in Settings.',
  config: 'Fix the node address in Settings.',
  unsupported: 'Your BitNames node is too old or too new for this feature.',
  chat_undelivered: "They may be offline. The message wasn't sent; try again later.",
  wrong_passphrase: "Check the passphrase. If it's right, the file may have been altered or truncated.",
  wrong_password: "Check the password with whoever sent it. If it's right, the message has been altered.",
  payment_required: 'Send it as a paid message, or ask them to invite you.',
  not_enough_funds: 'Add coins on the Coins page, or send less.',
  blocked: 'Unblock them in Contacts first.',
  wallet_not_set_up:
    'Set up your wallet under \u201cYour names\u201d: create a new one or restore it from your recovery phrase.',
};

export function hintFor(kind: string): string | null {
  return Object.hasOwn(HINTS, kind) ? HINTS[kind]! : null;
}

/** The advice where the amount is someone's price, which the sender can't lower. */
export const PRICE_FUNDS_HINT = 'Add coins on the Coins page: the price is theirs to set.';

/** The advice of a refused payment of a price; other errors keep their kind's. */
export function priceHintFor(kind: string): string | null {
  return kind === 'not_enough_funds' ? PRICE_FUNDS_HINT : hintFor(kind);
}

/** The advice under the node address itself, in Settings. */
export const NODE_ADDRESS_HINT = 'Fix the node address above.';

/** The advice of an error shown beside the node's settings; other errors keep their kind's. */
export function nodeSettingsHintFor(kind: string): string | null {
  return kind === 'config' ? NODE_ADDRESS_HINT : hintFor(kind);
}
