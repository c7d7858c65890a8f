// The 4:3 flag collection, one packaged svg per two-letter region code.
const flagFiles = import.meta.glob<string>("../../node_modules/flag-icons/flags/4x3/??.svg", {
  eager: true,
  query: "?no-inline",
  import: "default",
});

const FLAG_URLS = new Map<string, string>(
  Object.entries(flagFiles).map(([path, url]) => [path.slice(-6, -4), url]),
);

/** The image address of a region's flag (code in either case), or undefined when the set has none. */
export function flagUrl(region: string): string | undefined {
  return FLAG_URLS.get(region.toLowerCase());
}

/** How many regions have a flag. */
export const flagCount = FLAG_URLS.size;
