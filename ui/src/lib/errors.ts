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
  not_enough_funds: 'Add funds in Wallet, or send less.',
  blocked: 'Unblock them in Contacts first.',
  wallet_not_set_up:
    'Set up your wallet under \u201cYour names\u201d: create a new one or restore it from your recovery phrase.',
};

export function hintFor(kind: string): string | null {
  return Object.hasOwn(HINTS, kind) ? HINTS[kind]! : null;
}
