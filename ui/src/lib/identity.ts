/** The Your names page's rules: jobs in flight, registration steps, key choices and the phrase check. */
import type { Availability, IdentityOverview, OwnName } from './types';

/** True while a job waits for a block: the page then polls. */
export function hasPending(overview: IdentityOverview | null): boolean {
  if (!overview) return false;
  return (
    overview.registrations.some((job) => job.stage === 'reserving' || job.stage === 'registering') ||
    overview.rotations.some((job) => job.stage === 'pending') ||
    overview.profile_jobs.some((job) => job.stage === 'pending')
  );
}

export const REGISTRATION_STEPS = ['Reserve', 'Reveal & publish keys', 'Registered'] as const;

/** The step (1 to 3) a registration stands at. */
export function registrationStep(stage: string): number {
  return stage === 'done' ? 3 : stage === 'registering' ? 2 : 1;
}

/**
 * The keys the rotate box starts with: the ones the name publishes, or both
 * for a name that publishes neither.
 */
export function rotateChoice(name: Pick<OwnName, 'signing_key' | 'encryption_key'>): {
  signing: boolean;
  encryption: boolean;
} {
  const signs = Boolean(name.signing_key);
  const receives = Boolean(name.encryption_key);
  return { signing: signs || !receives, encryption: receives || !signs };
}

/** Register may go ahead: the latest answer says the trimmed text is free. */
export function mayRegister(answer: Availability | null, text: string): boolean {
  return answer !== null && answer.available && answer.name === text.trim();
}

/** The words of a recovery phrase. */
export function phraseWords(phrase: string): string[] {
  return phrase.split(/\s+/).filter((word) => word !== '');
}

/** A whole number below `bound`, from the system's random source. */
function randomBelow(bound: number): number {
  const value = new Uint32Array(1);
  crypto.getRandomValues(value);
  return value[0]! % bound;
}

/** Three different positions among `count` words (fewer when there are fewer), ascending. */
export function quizPositions(count: number, below: (bound: number) => number = randomBelow): number[] {
  const picked = new Set<number>();
  const want = Math.min(3, count);
  while (picked.size < want) picked.add(below(count));
  return [...picked].sort((a, b) => a - b);
}

/** The quiz fields (by index) holding a word that is not the one at their position; blank ones are not counted. */
export function quizMismatches(words: readonly string[], positions: readonly number[], answers: readonly string[]): number[] {
  return positions.flatMap((position, i) => {
    const answer = (answers[i] ?? '').trim().toLowerCase();
    return answer !== '' && answer !== words[position] ? [i] : [];
  });
}

/** The copy checks out: each answer, trimmed and in lower case, is the word at its position. */
export function quizCorrect(words: readonly string[], positions: readonly number[], answers: readonly string[]): boolean {
  return (
    positions.length > 0 &&
    positions.every((position, i) => (answers[i] ?? '').trim().toLowerCase() === words[position])
  );
}
