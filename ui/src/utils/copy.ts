import { useEffect, useRef, useState } from "react";
import { uiNotices } from "../ipc/notices";
import { SingleTimer } from "./timers";

const COPIED_MS = 1500;

type Producer = () => string | Promise<string>;

/**
 * Clipboard copy with a short-lived "copied" mark. Only the latest attempt may
 * change the mark or report a failure; `clear` and `dispose` supersede running ones.
 */
export class CopyFeedback {
  copied: string | null = null;
  private attempt = 0;
  private readonly reset = new SingleTimer();

  constructor(
    private readonly source: string,
    private readonly onChange: (copied: string | null) => void = () => {},
    private readonly writeText: (text: string) => Promise<void> = (text) => navigator.clipboard.writeText(text),
  ) {}

  copy = async (key: string, producer: Producer): Promise<void> => {
    const mine = ++this.attempt;
    try {
      const text = await producer();
      if (mine !== this.attempt) return;
      await this.writeText(text);
      if (mine !== this.attempt) return;
      this.set(key);
      this.reset.schedule(() => this.set(null), COPIED_MS);
    } catch (error) {
      if (mine === this.attempt) uiNotices.error(error, this.source);
    }
  };

  clear = (): void => {
    this.attempt += 1;
    this.reset.cancel();
    this.set(null);
  };

  /** The owner went away: late completions change nothing. */
  dispose(): void {
    this.attempt += 1;
    this.reset.cancel();
  }

  private set(copied: string | null): void {
    this.copied = copied;
    this.onChange(copied);
  }
}

export interface CopyFeedbackHandle {
  copied: string | null;
  copy: (key: string, producer: Producer) => Promise<void>;
  clear: () => void;
}

/** A CopyFeedback owned by the calling view; `source` names the operation in error notices. */
export function useCopyFeedback(source: string): CopyFeedbackHandle {
  const [copied, setCopied] = useState<string | null>(null);
  const ref = useRef<CopyFeedback | null>(null);
  ref.current ??= new CopyFeedback(source, setCopied);
  const feedback = ref.current;
  useEffect(() => () => feedback.dispose(), [feedback]);
  return { copied, copy: feedback.copy, clear: feedback.clear };
}
