import { useCallback, useState } from "react";

/**
 * A callback ref and the client height of the element it is attached to,
 * measured when the element mounts and again whenever it changes size (one
 * size observer per element, no polling); 0 while no element is attached.
 */
export function useElementHeight<E extends HTMLElement>(): [(element: E | null) => () => void, number] {
  const [height, setHeight] = useState(0);
  const ref = useCallback((element: E | null) => {
    if (!element) return () => {};
    const measure = () => setHeight(element.clientHeight);
    measure();
    const observer = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(measure);
    observer?.observe(element);
    return () => {
      observer?.disconnect();
      setHeight(0);
    };
  }, []);
  return [ref, height];
}
