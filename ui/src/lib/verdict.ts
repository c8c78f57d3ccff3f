/** What a signature check means for the reader, in words and a tone. */
import { shortHash, shownName } from './format';
import type { VerificationView } from './types';

export type Tone = 'ok' | 'warn' | 'bad';

export interface Verdict {
  tone: Tone;
  title: string;
  detail: string;
  /** The name whose card the result offers, if any. */
  person: string | null;
}

export function verdict(v: VerificationView): Verdict {
  const signer = v.signer;
  const name = shownName(signer.name ?? '');
  const firstMatch = v.known_matches[0] ?? null;
  const person =
    signer.status === 'unknown_name' ? null : signer.status === 'unclaimed' ? firstMatch : signer.name || null;

  if (!v.signature_valid) {
    return {
      tone: 'bad',
      title: 'Bad signature. Do not trust this message.',
      detail:
        'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
      person,
    };
  }

  let tone: Tone;
  let title: string;
  let detail: string;
  switch (signer.status) {
    case 'verified':
      tone = 'ok';
      title = `Good signature from ${name}`;
      detail = `The signing key is the one ${name} publishes on the BitNames chain, and the text has not been changed.`;
      break;
    case 'key_mismatch':
      tone = 'warn';
      title = `Claims to be from ${name}, but it isn't signed with ${name}'s key`;
      detail = signer.onchain_key
        ? `${name} publishes a different key on the chain. They may have changed keys since, or someone is pretending to be ${name}. Don't treat this as coming from ${name}.`
        : `${name} has not published a signing key, so this can't be tied to ${name}. Don't treat it as coming from them.`;
      break;
    case 'unknown_name':
      tone = 'warn';
      title = `Claims to be from ${name}, but no such BitName exists`;
      detail = `The signature itself is intact, but nobody has registered the BitName \u201c${name}\u201d.`;
      break;
    default: {
      const matching = signer.matching_names ?? [];
      if (firstMatch !== null) {
        tone = 'ok';
        title = `Good signature from ${shownName(firstMatch)}`;
        detail = `The message didn't name its signer, but the key is the one ${shownName(firstMatch)} publishes on the BitNames chain.`;
      } else if (matching.length > 0) {
        tone = 'warn';
        title = "Good signature from a BitName you haven't looked up";
        detail = `The key belongs to a registered BitName (id ${matching.map(shortHash).join(', ')}), but Vorn doesn't know its name yet. BitNames are stored as fingerprints on the chain.`;
      } else {
        tone = 'warn';
        title = 'Intact signature, but from an unknown key';
        detail = "The text hasn't been changed, but the key doesn't belong to any BitName, so you can't tell who signed it.";
      }
    }
  }

  // What the user's own contacts say about that name.
  const n = signer.status === 'unclaimed' ? firstMatch : signer.name || null;
  const contact = v.contact;
  if (n && contact) {
    // The contact status names the changed keys; the key texts are the fallback.
    const signingKeyChanged =
      typeof contact.signing_changed === 'boolean'
        ? contact.signing_changed
        : contact.current_signing_key === undefined ||
          contact.signing_key === undefined ||
          contact.current_signing_key !== contact.signing_key;
    if (contact.status === 'keys_changed' && signingKeyChanged) {
      tone = 'warn';
      title = `${title}, but ${n}'s key changed since you saved them`;
      detail = `The key matches what ${n} publishes now, not the one in your contacts. If you didn't expect ${n} to change keys, check with them another way, then review the change in Contacts.`;
    } else if (contact.status === 'unchanged' && tone === 'ok') {
      detail = `${detail} It also matches your saved contact.`;
    }
  }
  return { tone, title, detail, person };
}
