// The 4:3 flag collection, one packaged svg per two-letter region code, shown through one style
// rule per region, and each flag drawn once as a bitmap.
//
// The window paints without compositing: every scrolled frame repaints the whole view, and an svg
// image is drawn from its vector shapes at every paint. A name's flag is therefore an element whose
// background comes from its region's rule: the rule starts with the svg and, once the flag has been
// drawn into a bitmap (at the screen's pixel density), shows the bitmap, in every name at once. One
// rule per region also means one decoded image per region, where an image element per name costs
// an image load per name.
const flagFiles = import.meta.glob<string>("../../node_modules/flag-icons/flags/4x3/??.svg", {
  eager: true,
  query: "?no-inline",
  import: "default",
});

const FLAG_URLS = new Map<string, string>(Object.entries(flagFiles).map(([path, url]) => [path.slice(-6, -4), url]));

/** The image address of a region's flag (code in either case), or undefined when the set has none. */
export function flagUrl(region: string): string | undefined {
  return FLAG_URLS.get(region.toLowerCase());
}

/** How many regions have a flag. */
export const flagCount = FLAG_URLS.size;

/** The bitmap's width in CSS pixels: above every size a name's flag is shown at, so it only shrinks. */
const BITMAP_WIDTH = 32;

let sheet: CSSStyleSheet | null = null;
const rules = new Map<string, CSSStyleRule>();

/**
 * The sheet of the regions' rules. A constructed sheet, as the page's policy admits no style element
 * without its nonce; where the document cannot adopt one (the test environment), a style element.
 */
function flagSheet(): CSSStyleSheet | null {
  if (sheet) return sheet;
  if (Array.isArray((document as { adoptedStyleSheets?: unknown }).adoptedStyleSheets)) {
    sheet = new CSSStyleSheet();
    document.adoptedStyleSheets = [...document.adoptedStyleSheets, sheet];
  } else {
    const element = document.createElement("style");
    document.head.append(element);
    sheet = element.sheet;
  }
  return sheet;
}

const backgroundOf = (url: string) => `url(${JSON.stringify(url)})`;

function drawBitmap(rule: CSSStyleRule, svg: string) {
  const image = new Image();
  image.onload = () => {
    const scale = Math.max(1, Math.ceil(window.devicePixelRatio || 1));
    const canvas = document.createElement("canvas");
    canvas.width = BITMAP_WIDTH * scale;
    canvas.height = (BITMAP_WIDTH * 3 * scale) / 4;
    const context = canvas.getContext("2d");
    if (!context) return;
    let bitmap: string;
    try {
      context.drawImage(image, 0, 0, canvas.width, canvas.height);
      bitmap = canvas.toDataURL("image/png");
    } catch {
      // A canvas the engine will not read back leaves the svg.
      return;
    }
    rule.style.setProperty("background-image", backgroundOf(bitmap));
  };
  image.src = svg;
}

/**
 * The attribute value a name's flag element carries for a region (code in either case), once the
 * region's rule exists; undefined when the set has no flag for it (the name shows its letters).
 */
export function flagKey(region: string): string | undefined {
  const key = region.toLowerCase();
  if (rules.has(key)) return key;
  const svg = FLAG_URLS.get(key);
  if (svg === undefined) return undefined;
  const target = flagSheet();
  if (!target) return undefined;
  const index = target.insertRule(
    `.vl-node-flag[data-flag="${key}"] { background-image: ${backgroundOf(svg)}; }`,
    target.cssRules.length,
  );
  const rule = target.cssRules[index] as CSSStyleRule;
  rules.set(key, rule);
  drawBitmap(rule, svg);
  return key;
}
