import { splitFlags } from "../utils/flags";
import { flagKey } from "./flagImages";
import { Icon } from "./Icon";

/** The recycling symbol that marks automatically chosen groups, with the blanks round it. */
const AUTO_MARK = /^\s*\u267B\uFE0F?\s*/u;

export interface NodeNameProps {
  name: string;
}

/**
 * A node's or group's name as the engine reports it, with flag emoji drawn as
 * flag images. The name is untrusted text and is only ever rendered as text.
 * It renders no element of its own, so it sits inside the caller's text box.
 */
export function NodeName({ name }: NodeNameProps) {
  const mark = AUTO_MARK.exec(name);
  const remainder = mark ? name.slice(mark[0].length) : name;
  return (
    <>
      {mark && (
        <span className="vl-node-auto-mark">
          <Icon name="automatic" size={15} />
        </span>
      )}
      {splitFlags(remainder).map((part, i) => {
        if ("text" in part) return <span key={i}>{part.text}</span>;
        const flag = flagKey(part.region);
        return flag ? (
          <span key={i} className="vl-node-flag" data-flag={flag} role="img" aria-label={part.region} />
        ) : (
          <span key={i} className="vl-node-region">
            {part.region}
          </span>
        );
      })}
    </>
  );
}
