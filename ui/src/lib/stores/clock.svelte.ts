/**
 * The time that relative texts ("12s ago", "5 min ago") are measured from.
 * Reading `now` in a component or effect keeps it current: it ticks every
 * second while anything reads it, and not at all otherwise.
 */
import { createSubscriber } from 'svelte/reactivity';

const TICK_MS = 1000;

class Clock {
  #subscribe = createSubscriber((update) => {
    const timer = setInterval(update, TICK_MS);
    return () => clearInterval(timer);
  });

  get now(): number {
    this.#subscribe();
    return Date.now();
  }
}

export const clock = new Clock();
