import { describe, expect, it } from 'vitest';
import {
  hasPending,
  mayRegister,
  phraseWords,
  quizCorrect,
  quizMismatches,
  quizPositions,
  registrationStep,
  rotateChoice,
} from '../../src/lib/identity';
import type { IdentityOverview } from '../../src/lib/types';

const EMPTY: IdentityOverview = { has_seed: true, names: [], registrations: [], rotations: [], profile_jobs: [] };
const publish = { signing_key: true, encryption_key: true, socket_addr_v4: null };

describe('pending jobs', () => {
  it.each<[string, Partial<IdentityOverview>, boolean]>([
    ['nothing', {}, false],
    ['a reservation', { registrations: [{ name: 'a', stage: 'reserving', reason: null, publish }] }, true],
    ['a reveal', { registrations: [{ name: 'a', stage: 'registering', reason: null, publish }] }, true],
    [
      'finished registrations',
      {
        registrations: [
          { name: 'a', stage: 'done', reason: null, publish },
          { name: 'b', stage: 'failed', reason: 'x', publish },
        ],
      },
      false,
    ],
    ['a key rotation', { rotations: [{ name: 'a', stage: 'pending', reason: null }] }, true],
    ['a finished rotation', { rotations: [{ name: 'a', stage: 'done', reason: null }] }, false],
    ['a profile', { profile_jobs: [{ name: 'a', stage: 'pending', reason: null }] }, true],
    ['a failed profile', { profile_jobs: [{ name: 'a', stage: 'failed', reason: 'x' }] }, false],
  ])('%s: %s', (_, over, pending) => {
    expect(hasPending({ ...EMPTY, ...over })).toBe(pending);
  });

  it('none before the first overview', () => {
    expect(hasPending(null)).toBe(false);
  });
});

describe('registration steps', () => {
  it.each([
    ['reserving', 1],
    ['registering', 2],
    ['done', 3],
  ])('%s stands at step %i', (stage, step) => {
    expect(registrationStep(stage)).toBe(step);
  });
});

describe('the rotate box', () => {
  it.each([
    ['both keys', 'bn-svk1a', 'bn-enc1b', true, true],
    ['only a signing key', 'bn-svk1a', null, true, false],
    ['only an encryption key', null, 'bn-enc1b', false, true],
    ['neither key', null, null, true, true],
  ])('for a name with %s ticks signing %s and encryption %s', (_, signing_key, encryption_key, signing, encryption) => {
    expect(rotateChoice({ signing_key, encryption_key })).toEqual({ signing, encryption });
  });
});

describe('Register', () => {
  it.each([
    [null, 'alice', false],
    [{ name: 'alice', available: false }, 'alice', false],
    [{ name: 'alice', available: true }, 'alice', true],
    [{ name: 'alice', available: true }, '  alice ', true],
    [{ name: 'alice', available: true }, 'alicee', false],
    [{ name: 'alice', available: true }, 'Alice', false],
  ])('with the answer %j and the text %j: %s', (answer, text, may) => {
    expect(mayRegister(answer, text)).toBe(may);
  });
});

describe('the phrase check', () => {
  const words = phraseWords('  apple banana  cherry\tdate elder fig grape honey iris jade kiwi lemon ');

  it('splits the phrase into its words', () => {
    expect(words).toHaveLength(12);
    expect(words[0]).toBe('apple');
    expect(words[11]).toBe('lemon');
  });

  it('draws three different positions, ascending', () => {
    const draws = [9, 2, 9, 9, 4];
    expect(quizPositions(12, () => draws.shift()!)).toEqual([2, 4, 9]);
    for (let i = 0; i < 50; i++) {
      const positions = quizPositions(12);
      expect(new Set(positions).size).toBe(3);
      expect([...positions].sort((a, b) => a - b)).toEqual(positions);
      expect(positions.every((p) => p >= 0 && p < 12)).toBe(true);
    }
  });

  it.each([
    [['apple', 'cherry', 'lemon'], true],
    [[' Apple ', 'CHERRY', 'lemon '], true],
    [['apple', 'cherry', 'lime'], false],
    [['apple', 'cherry', ''], false],
    [['apple', 'cherry'], false],
  ])('takes the answers %j: %s', (answers, correct) => {
    expect(quizCorrect(words, [0, 2, 11], answers)).toBe(correct);
  });

  it('never passes without positions', () => {
    expect(quizCorrect(words, [], [])).toBe(false);
  });

  it.each([
    [['apple', 'cherry', 'lemon'], []],
    [[' Apple ', 'cherri', ''], [1]],
    [['apples', 'cherry', 'lime'], [0, 2]],
    [['', '', ''], []],
  ])('names the answers %j that do not match: %j', (answers, wrong) => {
    expect(quizMismatches(words, [0, 2, 11], answers)).toEqual(wrong);
  });
});
