import { useCallback, useEffect, useRef } from "preact/hooks";

/**
 * A test for "is this screen still shown?": answers that arrive after the screen was left are
 * dropped rather than written into state that no longer exists.
 */
export function useShown(): () => boolean {
  const shown = useRef(true);
  useEffect(() => {
    shown.current = true;
    return () => {
      shown.current = false;
    };
  }, []);
  return useCallback(() => shown.current, []);
}
