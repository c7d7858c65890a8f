/** What the event subscriptions of ipcClient return: a promise of the release function. */
export type Registration = Promise<() => unknown>;

/** Waits for the registration, then releases it; failures of either are ignored. */
export function releaseSubscription(registration: Registration): void {
  registration.then(
    (release) => {
      try {
        void Promise.resolve(release()).catch(() => {});
      } catch {
        // A release that throws has nothing left to clean up.
      }
    },
    () => {},
  );
}

/**
 * The teardown for a view's effect: releases the subscription even when the view
 * goes away before the registration has completed. A failed registration counts
 * as handled.
 */
export function subscriptionCleanup(registration: Registration): () => void {
  registration.catch(() => {});
  return () => releaseSubscription(registration);
}

/** A live view's subscriber id: a fresh random UUID, after the view's prefix and a colon when given. */
export function newSubscriberId(prefix?: string): string {
  const uuid =
    typeof crypto !== "undefined" && "randomUUID" in crypto
      ? crypto.randomUUID()
      : `${Date.now().toString(16)}-${Math.random().toString(16).slice(2)}`;
  return prefix === undefined ? uuid : `${prefix}:${uuid}`;
}
