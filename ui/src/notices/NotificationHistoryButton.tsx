/** Slot of the notice history button in the top bar; its panel will carry the id `notification-history-panel`. */
export function NotificationHistoryButton() {
  return <span className="vl-notification-history" />;
}
