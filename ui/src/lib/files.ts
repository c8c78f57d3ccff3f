/**
 * The Files page's rules, apart from the page: its seven actions, when each
 * may run, which one to suggest, and the result card of every answer.
 * Pure functions.
 */
import type { VornError } from './errors';
import type { IconName } from './icons';
import type {
  CheckedFile,
  ChecksumReport,
  Checksums,
  FileDecryptedView,
  FileEncrypted,
  FileSigned,
  FileVerificationView,
} from './types';
import { verdict, type Tone } from './verdict';

export type ActionId = 'sign' | 'encrypt' | 'sign_encrypt' | 'verify' | 'decrypt' | 'sums' | 'check_sums';

export interface Action {
  id: ActionId;
  label: string;
  icon: IconName;
  group: 1 | 2;
}

export const ACTIONS: readonly Action[] = [
  { id: 'sign', label: 'Sign', icon: 'sign', group: 1 },
  { id: 'encrypt', label: 'Encrypt', icon: 'lock', group: 1 },
  { id: 'sign_encrypt', label: 'Sign & Encrypt', icon: 'shield', group: 1 },
  { id: 'verify', label: 'Verify', icon: 'check', group: 2 },
  { id: 'decrypt', label: 'Decrypt', icon: 'unlock', group: 2 },
  { id: 'sums', label: 'Checksums\u2026', icon: 'copy', group: 2 },
  { id: 'check_sums', label: 'Check sums', icon: 'shield', group: 2 },
];

export const ENCRYPTED = '.bnenc';
export const SIGNATURE = '.bnsig';
export const CHECKSUMS = '.b3sums';

/** The part of a path after its last "/" or "\". */
export function baseName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

/** The list with the new paths appended, each path once, in the order first added. */
export function addPaths(files: readonly string[], more: readonly string[]): string[] {
  const out = [...files];
  for (const path of more) if (path !== '' && !out.includes(path)) out.push(path);
  return out;
}

const allEndIn = (files: readonly string[], ending: string) =>
  files.length > 0 && files.every((f) => f.endsWith(ending));

/** What the page knows when it decides which actions may run. */
export interface Context {
  files: readonly string[];
  from: string;
  to: string;
  offline: boolean;
  /** An action is running. */
  working: boolean;
}

/** The action shown as primary, or null. */
export function suggestedAction(c: Pick<Context, 'files' | 'from' | 'to'>): ActionId | null {
  if (c.files.length === 0) return null;
  if (allEndIn(c.files, ENCRYPTED)) return 'decrypt';
  if (allEndIn(c.files, CHECKSUMS)) return 'check_sums';
  if (allEndIn(c.files, SIGNATURE)) return 'verify';
  const to = c.to.trim() !== '';
  const from = c.from.trim() !== '';
  if (to && from) return 'sign_encrypt';
  if (to) return 'encrypt';
  if (from) return 'sign';
  return null;
}

const NO_FILES = 'Choose some files first';
const NO_FROM = 'Enter your BitName under \u201cFrom\u201d';
const NO_TO = "Enter who it's for under \u201cTo\u201d";

/** Why an action can't run now (its button's title), or null when it can. */
export function disabledReason(id: ActionId, c: Context): string | null {
  if (id === 'sums') return c.files.length === 0 ? NO_FILES : null;
  if (id === 'check_sums') {
    if (c.files.length === 0) return NO_FILES;
    return allEndIn(c.files, CHECKSUMS) ? null : 'Choose a .b3sums file';
  }
  if (c.offline) return 'Your BitNames node is not reachable';
  if (c.working) return 'Working\u2026';
  if (c.files.length === 0) return NO_FILES;
  const from = c.from.trim() !== '';
  const to = c.to.trim() !== '';
  switch (id) {
    case 'sign':
      return from ? null : NO_FROM;
    case 'encrypt':
      return to ? null : NO_TO;
    case 'sign_encrypt':
      return !to ? NO_TO : !from ? NO_FROM : null;
    case 'verify':
      return null;
    case 'decrypt':
      return allEndIn(c.files, ENCRYPTED) ? null : 'Choose .bnenc files';
  }
}

/** The file a signature check reads, and its signature file (null: the one beside it). */
export function verifyTarget(path: string): { file: string; signature: string | null } {
  return path.endsWith(SIGNATURE)
    ? { file: path.slice(0, -SIGNATURE.length), signature: path }
    : { file: path, signature: null };
}

/** One result card under the toolbar. */
export interface ResultCard {
  tone: Tone;
  title: string;
  detail: string | null;
  hint: string | null;
  person: string | null;
  /** What "Show" reveals in the file manager. */
  path: string | null;
  report: CheckedFile[] | null;
}

const card = (over: Partial<ResultCard> & Pick<ResultCard, 'tone' | 'title'>): ResultCard => ({
  detail: null,
  hint: null,
  person: null,
  path: null,
  report: null,
  ...over,
});

const count = (n: number, one: string, many: string) => `${n} ${n === 1 ? one : many}`;

/** A failure of one file among several. */
export function fileFailed(path: string, error: VornError): ResultCard {
  return card({ tone: 'bad', title: `${baseName(path)}: ${readableSizes(error.message)}`, hint: error.hint, path: null });
}

/** A failure of a step that is no file's own (making the checksum list). */
export function stepFailed(title: string, error: VornError): ResultCard {
  return card({ tone: 'bad', title, detail: readableSizes(error.message), hint: error.hint });
}

const MIB = 1024 * 1024;

/** A size in MiB (GiB from 1024 MiB), to one decimal place unless whole. */
export function sizeText(bytes: number): string {
  const [value, unit] = bytes >= 1024 * MIB ? [bytes / (1024 * MIB), 'GiB'] : [bytes / MIB, 'MiB'];
  const rounded = Math.round(value * 10) / 10;
  return `${Number.isInteger(rounded) ? rounded.toFixed(0) : rounded.toFixed(1)} ${unit}`;
}

/**
 * The back end's refusal of a file over the size limit gives both sizes in
 * bytes; they are shown in MiB ("over" where the file is within a rounding
 * of the limit).
 */
export function readableSizes(message: string): string {
  return message.replace(/ is (\d+) bytes; Vorn handles files up to (\d+) bytes$/, (whole, size: string, limit: string) => {
    const [bytes, most] = [Number(size), Number(limit)];
    if (!Number.isSafeInteger(bytes) || !Number.isSafeInteger(most)) return whole;
    const shown = sizeText(bytes) === sizeText(most) ? `over ${sizeText(most)}` : sizeText(bytes);
    return ` is ${shown}; Vorn handles files up to ${sizeText(most)}`;
  });
}

/** How many chosen files are listed one by one; more are folded into their count. */
export const LISTED_FILES = 12;

/**
 * A file dialog that failed, with the window's own words. The hints of the
 * error kinds speak of the node and of commands, so none is given here.
 */
export function dialogFailed(error: VornError): ResultCard {
  return card({ tone: 'bad', title: "Couldn't open the file chooser", detail: error.message });
}

export function checksumsMade(result: Checksums): ResultCard {
  return card({
    tone: 'ok',
    title: `Checksums for ${count(result.files, 'file', 'files')}`,
    detail: `Saved to ${baseName(result.output_path)}. Send it along so others can check nothing changed.`,
    path: result.output_path,
  });
}

export function signed(path: string, result: FileSigned): ResultCard {
  return card({
    tone: 'ok',
    title: `${baseName(path)} signed as ${result.signer}`,
    detail: `Send ${baseName(result.signature_path)} along with the file; anyone can then check it came from you.`,
    path: result.signature_path,
  });
}

export function encrypted(path: string, result: FileEncrypted): ResultCard {
  const base = baseName(path);
  return card({
    tone: 'ok',
    title: result.signer
      ? `${base} encrypted for ${result.recipient} and signed as ${result.signer}`
      : `${base} encrypted for ${result.recipient}`,
    detail: `Only ${result.recipient} can open ${baseName(result.output_path)}.`,
    path: result.output_path,
  });
}

/** What a file signature check means, for the file shown as `name`. */
export function fileVerdict(view: FileVerificationView, name: string, path: string | null): ResultCard {
  if (!view.content_matches) {
    const recorded = view.signed_file_name;
    const was = recorded && recorded !== name ? ` (it was signed as \u201c${recorded}\u201d)` : '';
    return card({
      tone: 'bad',
      title: `${name} doesn't match its signature`,
      detail: `The file changed after it was signed${was}. Ask the sender for it again.`,
      path,
    });
  }
  const v = verdict(view.verification);
  return card({ tone: v.tone, title: `${name}: ${v.title}`, detail: v.detail, person: v.person, path });
}

export function decrypted(result: FileDecryptedView): ResultCard {
  const name = baseName(result.output_path);
  if (result.verification) return fileVerdict(result.verification, name, result.output_path);
  return card({
    tone: 'ok',
    title: `${name} decrypted`,
    detail: "It wasn't signed, so it doesn't prove who sent it.",
    path: result.output_path,
  });
}

export function sumsChecked(path: string, report: ChecksumReport): ResultCard {
  const base = baseName(path);
  return report.failed === 0
    ? card({ tone: 'ok', title: `All ${count(report.ok, 'file match', 'files match')} ${base}`, path, report: report.checked })
    : card({
        tone: 'bad',
        title: `${report.failed} of ${report.checked.length} files don't match ${base}`,
        path,
        report: report.checked,
      });
}

/** The word shown beside a listed file that didn't check out; null for "ok". */
export function outcomeText(outcome: string): string | null {
  switch (outcome) {
    case 'ok':
      return null;
    case 'changed':
      return 'changed';
    case 'missing':
      return 'not found';
    default:
      return 'unreadable';
  }
}
