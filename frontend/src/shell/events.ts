import { NO_BRIDGE_TEXT, shellBridge, type Unlisten } from "../bridge";

/**
 * Subscribes to a named event of the program. Resolves with the function that ends the
 * subscription; rejects when the page runs outside the program or the window may not listen
 * (module windows are refused with the program's ACL text).
 */
export function listenEvent(event: string, handler: (payload: unknown) => void): Promise<Unlisten> {
  return new Promise<Unlisten>((resolve, reject) => {
    const bridge = shellBridge();
    if (!bridge) {
      reject(new Error(NO_BRIDGE_TEXT));
      return;
    }
    Promise.resolve(bridge.listen(event, handler)).then(resolve, reject);
  });
}

/**
 * Makes the subscriptions one after the other, in the order given. A failed one stops those
 * after it (reported through `onError`); those made before it stay. The returned function
 * cancels every subscription made, including ones that complete after it was called.
 */
export function subscribeInOrder(
  subscriptions: ReadonlyArray<readonly [event: string, handler: (payload: unknown) => void]>,
  onError: (event: string, failure: unknown) => void,
): () => void {
  const made: Unlisten[] = [];
  let torn = false;
  void (async () => {
    for (const [event, handler] of subscriptions) {
      let unlisten: Unlisten;
      try {
        unlisten = await listenEvent(event, handler);
      } catch (failure) {
        onError(event, failure);
        return;
      }
      if (torn) {
        unlisten();
      } else {
        made.push(unlisten);
      }
    }
  })();
  return () => {
    torn = true;
    for (const unlisten of made.splice(0)) unlisten();
  };
}
