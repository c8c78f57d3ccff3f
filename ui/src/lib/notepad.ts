/**
 * The Messaging page's rules, apart from the page: who a message goes to,
 * what stops a run, and what each answer means in words. Pure functions.
 */
import type { VornError } from './errors';
import { armoredKind, nameWithSeq, shownName, type ArmoredKind } from './format';
import type { DecryptedView, EncryptedManyView, NameView, SeqId, SignedText, VerificationView } from './types';
import { verdict, type Tone } from './verdict';

export type Direction = 'out' | 'in';

/** What the foot of the page says about the last run or action. */
export interface Status {
  tone: Tone;
  title: string;
  detail: string | null;
  hint: string | null;
  /** The name whose card the notice offers. */
  person: string | null;
}

/** What the page learnt of a typed name: its registration number, or why it can't be used. */
export interface NameCheck {
  seq_id: SeqId | null;
  error: string | null;
}

export type NameChecks = Readonly<Record<string, NameCheck | undefined>>;

/** The names of the "To" text: split at commas, trimmed, blanks and repeats dropped. */
export function splitRecipients(to: string): string[] {
  const seen = new Set<string>();
  for (const part of to.split(',')) {
    const name = part.trim();
    if (name !== '') seen.add(name);
  }
  return [...seen];
}

/** A name with its registration number once the page has looked it up. */
export function labelOf(name: string, checks: NameChecks): string {
  return nameWithSeq(name, checks[name]?.seq_id);
}

export function checkOf(view: NameView, name: string): NameCheck {
  return {
    seq_id: view.seq_id,
    error: view.encryption_key ? null : `${shownName(name)} has not published an encryption key`,
  };
}

export function failedCheck(name: string, error: VornError): NameCheck {
  return {
    seq_id: null,
    error: error.kind === 'not_found' ? `No BitName \u201c${name}\u201d is registered` : error.message,
  };
}

/** Everything the page's runs depend on. */
export interface Draft {
  direction: Direction;
  plain: string;
  cipher: string;
  from: string;
  to: string;
  sign: boolean;
  passwordMode: boolean;
  password: string;
}

export const inputOf = (d: Draft): string => (d.direction === 'out' ? d.plain : d.cipher);

/** The name to sign as, or null for an unsigned message. */
export function signAsOf(d: Pick<Draft, 'sign' | 'from'>): string | null {
  const from = d.from.trim();
  return d.sign && from !== '' ? from : null;
}

/** Why the page will not run by itself, or null when nothing stands in the way. */
export function blockingReason(d: Draft, offline: boolean, checks: NameChecks): string | null {
  if (offline) return 'Your BitNames node is not reachable';
  if (d.direction === 'out' && d.plain.trim() !== '') {
    if (d.passwordMode) return d.password === '' ? 'Enter a password to encrypt with' : null;
    const recipients = splitRecipients(d.to);
    // No one to encrypt for: signing alone, as From, still runs.
    if (recipients.length === 0) return signAsOf(d) ? null : 'Enter at least one BitName under \u201cTo\u201d';
    for (const name of recipients) {
      const error = checks[name]?.error;
      if (error) return error;
    }
    if (d.sign && d.from.trim() === '') return 'Enter your BitName under \u201cFrom\u201d, or untick \u201cSign message\u201d';
    return null;
  }
  if (d.direction === 'in' && d.cipher.trim() !== '') {
    const kind = armoredKind(d.cipher);
    if (kind === 'plain') return 'Paste a BitNames message on the right';
    if (kind === 'password' && d.password === '') return 'Enter the password this message was encrypted with';
  }
  return null;
}

/** Two drafts with the same key give the same run; the page runs a key once. */
export function runKey(d: Draft): string {
  return JSON.stringify([d.direction, inputOf(d), d.from, d.to, d.sign, d.passwordMode, d.password]);
}

/** True when a text is nothing but one whole signed block. */
export function isWholeSignedBlock(text: string): boolean {
  const t = text.trim();
  return armoredKind(t) === 'signed' && t.startsWith('-----BEGIN') && t.endsWith('-----END BITNAMES SIGNATURE-----');
}

/** What a run puts into the panes and the foot. */
export interface Outcome {
  plain?: string;
  cipher?: string;
  status: Status;
}

export function passwordEncrypted(armored: string, signAs: string | null): Outcome {
  return {
    cipher: armored,
    status: {
      tone: 'ok',
      title: signAs ? `Encrypted with a password and signed as ${signAs}` : 'Encrypted with a password',
      detail: 'Anyone you share the password with can read it. Nothing about it is published.',
      hint: null,
      person: null,
    },
  };
}

export function encryptedForNames(view: EncryptedManyView, label: (name: string) => string): Outcome {
  const list = view.recipients.map(label).join(', ');
  return {
    cipher: view.armored,
    status: {
      tone: 'ok',
      title: view.signer ? `Encrypted for ${list}, signed as ${label(view.signer)}` : `Encrypted for ${list}`,
      detail:
        view.recipients.length > 1
          ? `One block each \u2014 ${view.recipients.length} in all. Send the whole thing; each of them opens their own.`
          : `Only ${list} can read it. Copy it and send it any way you like.`,
      hint: null,
      person: null,
    },
  };
}

/** A text signed but not encrypted: a SIGNED MESSAGE block anyone can read and check. */
export function signedClear(view: SignedText, label: (name: string) => string): Outcome {
  return {
    cipher: view.armored,
    status: {
      tone: 'ok',
      title: `Signed as ${label(view.signer)}`,
      detail: "It isn't encrypted: anyone can read it and check that it came from you.",
      hint: null,
      person: null,
    },
  };
}

export function verified(view: VerificationView): Outcome {
  const v = verdict(view);
  return {
    plain: view.message,
    status: { tone: v.tone, title: v.title, detail: v.detail, hint: null, person: v.person },
  };
}

export function opened(answer: DecryptedView, kind: ArmoredKind, label: (name: string) => string): Outcome {
  const v = answer.verification ?? null;
  const plain = v && isWholeSignedBlock(answer.plaintext) ? v.message : answer.plaintext;
  const prefix =
    kind === 'password'
      ? 'Opened with the password.'
      : `Decrypted${answer.recipient ? ` as ${label(answer.recipient)}` : ''}.`;
  if (!v) {
    return {
      plain,
      status: { tone: 'ok', title: prefix, detail: "It wasn't signed, so it doesn't prove who sent it.", hint: null, person: null },
    };
  }
  const said = verdict(v);
  return {
    plain,
    status: { tone: said.tone, title: `${prefix} ${said.title}`, detail: said.detail, hint: null, person: said.person },
  };
}

/** How a run goes out: with a password, to names, or signed only. */
export type OutMode = 'password' | 'names' | 'sign';

/** What a run going out does with the draft. */
export function outModeOf(d: Pick<Draft, 'passwordMode' | 'to'>): OutMode {
  if (d.passwordMode) return 'password';
  return splitRecipients(d.to).length === 0 ? 'sign' : 'names';
}

export function failed(direction: Direction, mode: OutMode, error: VornError): Status {
  let title: string;
  if (direction === 'in') {
    title = error.kind === 'wrong_password' ? "That password doesn't open this message" : "Couldn't open this message";
  } else if (mode === 'password') {
    title = "Couldn't encrypt with that password";
  } else {
    title = mode === 'sign' ? "Couldn't sign" : "Couldn't encrypt";
  }
  return { tone: 'bad', title, detail: error.message, hint: error.hint, person: null };
}

/**
 * A failed clipboard action, with the window's own words. The hints of the
 * error kinds speak of the node and of commands, so none is given here.
 */
export function actionFailed(title: string, error: VornError): Status {
  return { tone: 'bad', title, detail: error.message, hint: null, person: null };
}

/** "⌘" on a Mac, "Ctrl" elsewhere. */
export function runKeyName(platform: string): string {
  return platform.startsWith('Mac') ? '\u2318' : 'Ctrl';
}

/** The quiet line in the foot when there is nothing else to say. */
export function idleHint(direction: Direction, blocks: number, keyName: string): string {
  if (direction === 'out') return `Type on the left; it is encrypted as you go. ${keyName}+Enter runs it now.`;
  const many = blocks > 1 ? ` ${blocks} blocks \u2014 the one addressed to you is the one that opens.` : '';
  return `Paste on the right; it opens on the left.${many}`;
}
