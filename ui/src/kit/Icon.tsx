import type { ComponentPropsWithoutRef } from "react";

type Shape =
  | { path: string }
  | { rect: [x: number, y: number, width: number, height: number, radius: number] }
  | { circle: [cx: number, cy: number, r: number] };

/** Each icon as its drawing in a 24-unit box. */
const ICONS = {
  "arrow-up": [{ path: "M12 20V4M6 10l6-6 6 6" }],
  "arrow-down": [{ path: "M12 4v16M6 14l6 6 6-6" }],
  "arrow-right": [{ path: "M5 12 H19 M14 7 L19 12 L14 17" }],
  chevron: [{ path: "m9 5 7 7-7 7" }],
  edit: [{ path: "m15 4 5 5M5 17l1-5L16 2l5 5L11 17l-6 1Z" }, { path: "M3 22h18" }],
  copy: [{ rect: [8, 8, 12, 13, 2] }, { path: "M16 8V3H3v13h5" }],
  automatic: [{ path: "M20 8a8 8 0 0 0-13-3L3 9m0-6v6h6M4 16a8 8 0 0 0 13 3l4-4m0 6v-6h-6" }],
  bell: [{ path: "M18 8a6 6 0 0 0-12 0c0 7-3 7-3 9h18c0-2-3-2-3-9" }, { path: "M10 21h4" }],
  device: [{ rect: [3, 4, 18, 13, 2] }, { path: "M8 21h8m-4-4v4" }],
  globe: [
    { circle: [12, 12, 9] },
    { path: "M3 12h18M12 3c5 5 5 13 0 18M12 3c-5 5-5 13 0 18M5 6.5c4 3 10 3 14 0M5 17.5c4-3 10-3 14 0" },
  ],
  sliders: [{ path: "M3 6h18M3 12h18M3 18h18" }, { path: "M7 3v6m10 0v6M9 15v6" }],
  document: [{ path: "M6 3h8l4 4v14H6zM14 3v5h4M9 12h6M9 16h6" }],
  close: [{ path: "M6 6L18 18M18 6L6 18" }],
  minus: [{ path: "M5 12H19" }],
  check: [{ path: "M5 12 L10 17 L19 7" }],
  download: [{ path: "M12 3 V15 M7 10 L12 15 L17 10 M4 17 V21 H20 V17" }],
  upload: [{ path: "M12 16 L12 4 M7 9 L12 4 L17 9" }, { path: "M4 16 L4 20 L20 20 L20 16" }],
  activity: [{ path: "M3 12 L10 12 L13 5 L17 19 L20 12 L21 12" }],
  pulse: [{ path: "M3 12 L7 12 L9 6 L12 18 L15 9 L17 12 L21 12" }],
  bolt: [{ path: "M13 2 L5 13 L11 13 L9 22 L19 9 L13 9 Z" }],
  cube: [{ path: "M12 3 L20 7 L20 17 L12 21 L4 17 L4 7 Z" }, { path: "M4 7 L12 11 L20 7" }, { path: "M12 11 L12 21" }],
  lines: [{ path: "M4 6 L20 6 M4 12 L20 12 M4 18 L20 18" }],
  search: [{ circle: [11, 11, 6] }, { path: "M20 20 L15.5 15.5" }],
  refresh: [{ path: "M20 11 A8 8 0 1 0 20 13" }, { path: "M20 4 L20 11 L13 11" }],
  trash: [{ path: "M4 7 L20 7 M9 7 L9 4 L15 4 L15 7 M6 7 L7 20 L17 20 L18 7" }],
  terminal: [{ path: "M4 17 L10 11 L4 5 M12 19 L20 19" }],
  preferences: [
    { rect: [3, 4.5, 18, 6, 3] },
    { circle: [15.5, 7.5, 1.2] },
    { rect: [3, 13.5, 18, 6, 3] },
    { circle: [8.5, 16.5, 1.2] },
  ],
  history: [{ path: "M3 12a9 9 0 1 0 3-6.7L3 8" }, { path: "M3 3v5h5" }, { path: "M12 7v5l3 2" }],
} satisfies Record<string, Shape[]>;

export type IconName = keyof typeof ICONS;

export interface IconProps extends Omit<ComponentPropsWithoutRef<"svg">, "name"> {
  /** An icon name; a name outside the set draws an empty svg of the same size. */
  name: IconName | (string & {});
  size?: number;
  strokeWidth?: number;
}

function shapeElement(shape: Shape, key: number) {
  if ("path" in shape) return <path key={key} d={shape.path} />;
  if ("rect" in shape) {
    const [x, y, width, height, r] = shape.rect;
    return <rect key={key} x={x} y={y} width={width} height={height} rx={r} />;
  }
  const [cx, cy, r] = shape.circle;
  return <circle key={key} cx={cx} cy={cy} r={r} />;
}

export function Icon({ name, size = 15, strokeWidth = 1.6, style, ...rest }: IconProps) {
  const shapes: readonly Shape[] = Object.hasOwn(ICONS, name) ? ICONS[name as IconName] : [];
  return (
    <svg
      aria-hidden="true"
      {...rest}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      style={{ flex: "none", ...style }}
    >
      {shapes.map(shapeElement)}
    </svg>
  );
}
