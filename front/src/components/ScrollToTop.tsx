import { useEffect } from "react";
import { useLocation, useNavigationType } from "react-router";

/**
 * A screen opened by a link or a move starts at its top; the window's scroll
 * would otherwise stay where the last screen left it. Back and forward leave
 * the web view's own restoring alone.
 */
export function ScrollToTop() {
  const { key } = useLocation();
  const navigationType = useNavigationType();
  useEffect(() => {
    if (navigationType !== "POP") window.scrollTo(0, 0);
  }, [key, navigationType]);
  return null;
}
