/** The chat page's pure parts: list and header texts, bubble times, the endpoint re-check. */
import type { ChatMessage, Conversation, ConversationSummary } from './types';

/** The avatar letter: the name's first character in upper case. */
export function initial(name: string): string {
  const first = [...name][0] ?? '';
  return first.toUpperCase();
}

/** A list row's preview of the last message. */
export function preview(summary: Pick<ConversationSummary, 'last_text' | 'last_from_me'>): string {
  return summary.last_from_me ? `You: ${summary.last_text}` : summary.last_text;
}

/** How the open conversation's peer can be reached, under their name. */
export function reachText(conversation: Pick<Conversation, 'endpoints' | 'hubs'>): string {
  const devices = conversation.endpoints.length;
  if (devices > 1) return `${devices} devices`;
  if (devices === 1) return 'reachable';
  if (conversation.hubs.length > 0) return 'not listening — mail waits at their hub';
  return 'no chat endpoint published';
}

/** True when any message went through the ratchet. */
/** The own name the conversation last went by, when the history knows it and it is still the user's. */
export function lastOwnName(messages: readonly Pick<ChatMessage, 'own'>[], ownNames: readonly string[]): string | null {
  for (let i = messages.length - 1; i >= 0; i--) {
    const own = messages[i]!.own;
    if (own !== undefined && ownNames.includes(own)) return own;
  }
  return null;
}

export function forwardSecret(messages: readonly Pick<ChatMessage, 'sealed'>[]): boolean {
  return messages.some((m) => m.sealed);
}

/** A bubble's time: two-digit hour and minute. */
export function bubbleTime(atMs: number, locale?: string): string {
  return new Date(atMs).toLocaleTimeString(locale ?? [], { hour: '2-digit', minute: '2-digit' });
}

export const RECHECK_EVERY_MS = 3000;
export const RECHECK_TRIES = 20;

/**
 * Asks `ask` every `everyMs`, at most `tries` times, until it answers true;
 * a failed ask counts as a try. `done` hears true after a true answer, false
 * after the last try; neither once the returned function has stopped it.
 */
export function startRecheck(
  ask: () => Promise<boolean>,
  done: (published: boolean) => void,
  everyMs = RECHECK_EVERY_MS,
  tries = RECHECK_TRIES,
): () => void {
  let stopped = false;
  let asked = 0;
  const timer = setInterval(() => {
    if (asked >= tries) return;
    asked += 1;
    const last = asked === tries;
    if (last) clearInterval(timer);
    ask().then(
      (yes) => {
        if (stopped) return;
        if (yes) {
          stop();
          done(true);
        } else if (last) {
          stop();
          done(false);
        }
      },
      () => {
        if (stopped || !last) return;
        stop();
        done(false);
      },
    );
  }, everyMs);
  function stop() {
    stopped = true;
    clearInterval(timer);
  }
  return stop;
}

/** Sats as the pages write them: with the thousands grouped ("2,500 sats"). */
export function satsText(sats: number): string {
  return `${sats.toLocaleString('en-US')} sats`;
}

/** A message's note with the amount it names grouped as the pages write amounts. */
export function noteText(note: string): string {
  return note.replace(/^paid (\d+) sats/, (_, n: string) => `paid ${satsText(Number(n))}`);
}
