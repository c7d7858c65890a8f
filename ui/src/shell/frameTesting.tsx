// What the frame's tests share: mounting the frame at an address and waiting for a page's view.
import { act, render, waitFor } from "@testing-library/react";
import type { ComponentType, ReactNode } from "react";
import { expect } from "vitest";

export const settle = () => act(() => new Promise((r) => setTimeout(r, 20)));

/** The frame under its notice provider, loaded at `/index.html` followed by `search`. */
export async function mountFrame(
  App: ComponentType,
  NotificationProvider: ComponentType<{ children: ReactNode }>,
  search = "",
): Promise<void> {
  history.replaceState(null, "", `/index.html${search}`);
  render(
    <NotificationProvider>
      <App />
    </NotificationProvider>,
  );
  await settle();
}

export const view = () => document.querySelector(".vl-page-content")!.className.replace("vl-page-content ", "");

// Every page but the Overview loads its script when first shown; waits until its view is mounted.
// The limit only names a load that never ends: a first import is slow on a loaded machine.
export const shows = (page: string) =>
  waitFor(
    () => {
      expect(view()).toBe(`vl-view-${page}`);
      expect(document.querySelector(".vl-page-content")!.childElementCount).toBeGreaterThan(0);
    },
    { timeout: 30_000 },
  );
