// A message for the sign-in screen that outlives the screen which wrote it: the spaces screen
// finds the session expired and gives way to sign-in at once, and the reason must reach the user.
// It is read once.

let pending: string | null = null;

export function leaveSessionNotice(text: string): void {
  pending = text;
}

/** The waiting notice, which is gone afterwards; null when there is none. */
export function takeSessionNotice(): string | null {
  const text = pending;
  pending = null;
  return text;
}
