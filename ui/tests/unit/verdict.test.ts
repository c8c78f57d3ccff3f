import { describe, expect, it } from 'vitest';
import { verdict } from '../../src/lib/verdict';
import type { ContactRef, SignerStatus, VerificationView } from '../../src/lib/types';

function view(signer: SignerStatus, extra: Partial<VerificationView> = {}): VerificationView {
  return { message: 'hi', signature_valid: true, signer, known_matches: [], contact: null, ...extra };
}

const unchanged: ContactRef = { status: 'unchanged', signing_key: 'k1', current_signing_key: 'k1' };
const signingChanged: ContactRef = { status: 'keys_changed', signing_key: 'k1', current_signing_key: 'k2' };
const onlyEncryptionChanged: ContactRef = {
  status: 'keys_changed',
  signing_key: 'k1',
  current_signing_key: 'k1',
  encryption_key: 'e1',
  current_encryption_key: 'e2',
};

describe('verdict', () => {
  it('calls a broken signature bad, whatever the contact says', () => {
    const v = verdict(view({ status: 'verified', name: 'alice' }, { signature_valid: false, contact: unchanged }));
    expect(v).toEqual({
      tone: 'bad',
      title: 'Bad signature. Do not trust this message.',
      detail:
        'The text was changed after it was signed, or the signature is damaged. Ask the sender to send it again.',
      person: 'alice',
    });
  });

  it('says good signature for a verified signer', () => {
    const v = verdict(view({ status: 'verified', name: 'alice' }));
    expect(v.tone).toBe('ok');
    expect(v.title).toBe('Good signature from alice');
    expect(v.detail).toBe(
      'The signing key is the one alice publishes on the BitNames chain, and the text has not been changed.',
    );
    expect(v.person).toBe('alice');
  });

  it('adds the saved contact to a good verdict', () => {
    const v = verdict(view({ status: 'verified', name: 'alice' }, { contact: unchanged }));
    expect(v.detail.endsWith(' It also matches your saved contact.')).toBe(true);
  });

  it('warns about a key mismatch, with and without an on-chain key', () => {
    const withKey = verdict(view({ status: 'key_mismatch', name: 'bob', onchain_key: 'bn-svk1x' }));
    expect(withKey.tone).toBe('warn');
    expect(withKey.title).toBe("Claims to be from bob, but it isn't signed with bob's key");
    expect(withKey.detail).toContain('bob publishes a different key on the chain.');
    const without = verdict(view({ status: 'key_mismatch', name: 'bob', onchain_key: null }));
    expect(without.title).toBe(withKey.title);
    expect(without.detail).toBe(
      "bob has not published a signing key, so this can't be tied to bob. Don't treat it as coming from them.",
    );
  });

  it('warns about an unknown name and offers no card', () => {
    const v = verdict(view({ status: 'unknown_name', name: 'mallory' }));
    expect(v.title).toBe('Claims to be from mallory, but no such BitName exists');
    expect(v.detail).toBe('The signature itself is intact, but nobody has registered the BitName \u201cmallory\u201d.');
    expect(v.person).toBeNull();
  });

  it('reads an unclaimed signature by what is known of its key', () => {
    const known = verdict(view({ status: 'unclaimed', matching_names: ['h'] }, { known_matches: ['carol', 'dave'] }));
    expect([known.tone, known.title, known.person]).toEqual(['ok', 'Good signature from carol', 'carol']);

    const hashA = 'a'.repeat(64);
    const hashB = 'b'.repeat(64);
    const unnamed = verdict(view({ status: 'unclaimed', matching_names: [hashA, hashB] }));
    expect(unnamed.tone).toBe('warn');
    expect(unnamed.title).toBe("Good signature from a BitName you haven't looked up");
    expect(unnamed.detail).toContain('(id aaaaaaaa…aaaa, bbbbbbbb…bbbb)');
    expect(unnamed.person).toBeNull();

    const unknown = verdict(view({ status: 'unclaimed', matching_names: [] }));
    expect(unknown.title).toBe('Intact signature, but from an unknown key');
  });

  it('warns when the signing key changed since the contact was saved', () => {
    const v = verdict(view({ status: 'verified', name: 'alice' }, { contact: signingChanged }));
    expect(v.tone).toBe('warn');
    expect(v.title).toBe("Good signature from alice, but alice's key changed since you saved them");
    expect(v.detail).toContain('not the one in your contacts');
  });

  it('does not warn when only the encryption key changed', () => {
    const v = verdict(view({ status: 'verified', name: 'alice' }, { contact: onlyEncryptionChanged }));
    expect(v.tone).toBe('ok');
    expect(v.title).toBe('Good signature from alice');
  });

  it('reads which key changed from the contact status itself', () => {
    const signing = verdict(
      view(
        { status: 'verified', name: 'alice' },
        { contact: { status: 'keys_changed', signing_changed: true, encryption_changed: false } },
      ),
    );
    expect(signing.tone).toBe('warn');
    const encryption = verdict(
      view(
        { status: 'verified', name: 'alice' },
        { contact: { status: 'keys_changed', signing_changed: false, encryption_changed: true } },
      ),
    );
    expect(encryption).toMatchObject({ tone: 'ok', title: 'Good signature from alice' });
  });

  it('warns about the first known match of an unclaimed signature', () => {
    const v = verdict(view({ status: 'unclaimed' }, { known_matches: ['carol'], contact: signingChanged }));
    expect(v.title).toBe("Good signature from carol, but carol's key changed since you saved them");
  });
});
