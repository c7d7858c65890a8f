import { currentLanguage, type TextValues } from "../i18n";

/**
 * Texts of the notification views, apart from the general tables: panel texts,
 * kind names (also the fallback titles), action labels, titles by notice code,
 * hints ("<code>.hint") and the stages of an engine installation.
 */
export const NOTICE_TEXTS: Readonly<Record<string, readonly [zh: string, en: string]>> = {
  // Panel texts, kind names and action labels.
  all: ["全部", "All"],
  pending: ["待处理", "Needs attention"],
  markRead: ["全部已读", "Mark all read"],
  unread: ["未读", "unread"],
  session: ["本次会话 · 最多 50 条", "This session · up to 50 records"],
  clear: ["清除已完成", "Clear completed"],
  undo: ["撤销", "Undo"],
  cleared: ["已清除 {n} 条已完成记录", "Cleared {n} completed records"],
  noPending: ["没有待处理的问题", "Nothing needs attention"],
  emptyHint: ["重要结果和需要处理的问题会显示在这里。", "Important results and issues will appear here."],
  resolved: ["已恢复", "Recovered"],
  resolvedHint: [
    "此问题已恢复，可在详情中回看原始记录。",
    "This issue has recovered. Original details remain available.",
  ],
  success: ["操作成功", "Completed"],
  info: ["提示", "Information"],
  warning: ["需要注意", "Attention needed"],
  error: ["操作失败", "Operation failed"],
  progress: ["正在处理", "Working"],
  details: ["查看详情", "Details"],
  copy: ["复制详情", "Copy details"],
  copied: ["已复制", "Copied"],
  copyFailed: ["复制失败，可选中文本复制", "Copy failed. Select the text to copy it."],
  close: ["关闭通知", "Dismiss notification"],
  history: ["最近通知", "Recent notifications"],
  profiles: ["打开配置", "Open profiles"],
  nodes: ["选择节点", "Pick a node"],
  continueSetup: ["继续连接", "Continue setup"],
  retryDownload: ["重新下载", "Retry download"],
  retrySystemProxy: ["重试系统代理恢复", "Retry system proxy recovery"],
  empty: ["本次会话暂无通知", "No notifications in this session"],
  settings: ["前往设置", "Open settings"],
  diagnostics: ["打开诊断", "Open diagnostics"],
  logs: ["查看日志", "View logs"],
  failedHint: ["操作未完成，请查看详情后重试。", "The operation could not finish. Check the details before retrying."],

  // Titles by notice code.
  "tray.proxy": ["系统代理切换", "Switch system proxy"],
  "tray.copyTerminalProxy": ["复制终端代理命令", "Copy terminal proxy command"],
  "tray.tun": ["TUN 模式切换", "Switch TUN mode"],
  "linux.wireguardCoexist": ["保留 WireGuard 分流", "Preserve WireGuard split tunnel"],
  "tray.profile": ["切换配置", "Switch profile"],
  "tray.node": ["选择节点", "Select node"],
  "tray.action": ["菜单操作", "Menu action"],
  "tray.latency": ["节点延迟测试", "Node latency test"],
  "tray.latencyTimeout": ["延迟测试超时", "Latency test timed out"],
  "core.mode": ["切换代理模式", "Switch proxy mode"],
  "core.missing": ["需要下载内核才能开启系统代理", "Download the core to enable the system proxy"],
  "core.restarting": ["正在重启内核…", "Restarting core…"],
  "core.restarted": ["内核已重启", "Core restarted"],
  "core.restartFailed": ["内核重启失败", "Could not restart core"],
  "core.installReady": ["内核已下载", "Core downloaded"],
  "core.installFailed": ["内核下载或安装失败", "Could not download or install the core"],
  "core.install": ["下载安装内核", "Install core"],
  "coexist.resolved": ["代理冲突提示已解除", "Proxy conflict cleared"],
  "ruleset.updateFailed": ["规则集更新失败", "Rule set update failed"],
  "customGroups.degraded": [
    "订阅已更新，部分自定义组受节点变动影响",
    "Subscription updated; some custom groups affected by node changes",
  ],
  "profile.updateFailed": ["订阅更新失败", "Subscription update failed"],
  "core.crashed": ["内核运行异常", "Core stopped unexpectedly"],
  "core.recovered": ["内核已恢复", "Core recovered"],
  "core.safeMode": ["已进入安全模式", "Started in safe mode"],
  "tun.disabled": ["TUN 已自动关闭", "TUN turned off automatically"],
  "app.exitBlocked": ["退出未完成，应用继续运行", "Exit canceled; the app is still running"],
  "tun.externalProxy": ["检测到外部系统代理，请手动关闭", "External system proxy detected; turn it off manually"],
  "tun.manualRecovery": ["TUN 需要手动恢复", "TUN needs manual recovery"],
  "tun.reestablished": ["TUN 接管已重新建立", "TUN takeover re-established"],
  "tun.wedgeRestart": ["TUN 无响应，正在重启内核以恢复", "TUN unresponsive; restarting core to recover"],
  "tun.coreUnresponsive": ["内核无响应，正在重启以恢复 TUN", "Core unresponsive; restarting to restore TUN"],
  "tun.nodeUnstable": ["当前节点不稳定，请尝试切换节点", "Current node is unstable; try switching nodes"],
  "tun.wedgeRecovered": ["TUN 已恢复", "TUN recovered"],
  "sysproxy.coreDead": ["内核已停止，系统代理已关闭", "Core is down; system proxy turned off"],
  "tray.baselineUnreachable": [
    "所有节点测速均超时，且两个连通性探测均无响应",
    "All node tests timed out and neither connectivity probe responded",
  ],
  "tray.baselineReachable": [
    "所有节点测速均超时，但连通性探测有响应",
    "All node tests timed out, but a connectivity probe responded",
  ],
  "tray.baselineTunActive": ["TUN 开启时所有节点测速均超时", "All node tests timed out with TUN enabled"],
  "sysproxy.restoreFailed": ["系统代理恢复未完成", "System proxy recovery is incomplete"],
  "tun.takeoverGiveUp": ["TUN 接管异常，已暂停自动恢复", "TUN takeover abnormal; auto-recovery paused"],
  "tun.disableFailed": ["TUN 恢复失败", "TUN recovery failed"],
  "import.done": ["订阅导入成功", "Subscription imported"],
  "import.failed": ["导入失败", "Import failed"],
  "update.available": ["发现新版本", "An update is available"],
  "update.download": ["下载更新", "Download update"],
  "update.ready": ["更新已下载，可重启安装", "Update downloaded. Ready to install"],
  "update.connecting": ["正在连接下载…", "Connecting to download…"],
  "update.verifying": ["校验更新文件", "Verifying update"],
  "update.failed": ["更新下载失败", "Update download failed"],
  "sysproxy.restorePending": [
    "TUN 已关闭，但系统代理未能恢复到之前的状态",
    "TUN was turned off, but the system proxy could not be restored",
  ],
  "store.recovered": ["配置已恢复", "Configuration recovered"],
  "kernel.guard": ["Velmoran 内核守护", "Velmoran core guard"],

  // Hints and installation stages.
  "customGroups.degraded.hint": [
    "已自动跳过失效节点或空组以完成更新。可在节点页「自定义组」查看并调整。",
    "Missing nodes or empty groups were skipped so the update could finish. Review them in Nodes → Custom groups.",
  ],
  "tun.manualRecovery.hint": [
    "自动恢复未能完成。请关闭 TUN 后重新开启，或在诊断中查看原因。",
    "Automatic recovery did not finish. Turn TUN off and on again, or check Diagnostics for the cause.",
  ],
  "tun.reestablished.hint": ["网络变化后已重新建立 TUN 接管。", "TUN capture was set up again after a network change."],
  "tun.externalProxy.hint": [
    "本机的另一个代理或 VPN 可能与 TUN 冲突，请先关闭它。",
    "Another proxy or VPN on this device may conflict with TUN. Turn it off first.",
  ],
  "tun.nodeUnstable.hint": [
    "当前节点多次连接失败，可尝试切换节点。",
    "The current node failed repeatedly. Try another node.",
  ],
  "tray.baselineUnreachable.hint": [
    "请检查网络连接、DNS 或路由器，然后重新测速。",
    "Check your network connection, DNS or router, then retry the node tests.",
  ],
  "tray.baselineReachable.hint": [
    "请重新测速，或打开诊断检查代理连接。",
    "Retry the node tests or open Diagnostics to check the proxy connection.",
  ],
  "tray.baselineTunActive.hint": [
    "已跳过直连连通性检测。请打开诊断检查当前连接。",
    "The direct connectivity check was skipped. Open Diagnostics to check the current connection.",
  ],
  "sysproxy.restoreFailed.hint": [
    "系统代理可能仍指向已停止的内核端口。点击“重试系统代理恢复”，并在系统提示时完成授权；取消授权后可稍后重试。",
    "The system proxy may still point to the stopped core. Retry system proxy recovery and complete any system authorization prompt. If you cancel, you can retry later.",
  ],
  "update.verifying.hint": ["下载完成，正在校验签名…", "Download complete. Verifying signature…"],
  "tun.disabled.hint": [
    "TUN 已自动关闭，系统代理设置已恢复。",
    "TUN was turned off automatically and the system proxy settings were restored.",
  ],
  "safeMode.hint": [
    "覆写导致内核启动失败，已临时禁用全部覆写。请修复后重新应用。",
    "Overrides prevented startup and were disabled temporarily. Fix them before applying again.",
  ],
  "stage.preparing": ["正在准备下载内核…", "Preparing core download…"],
  "stage.downloading": ["正在下载内核…", "Downloading core…"],
  "stage.verifying": ["正在校验内核…", "Verifying core…"],
  "stage.done": ["正在加载已下载的内核…", "Loading the downloaded core…"],
};

export type NoticeLookup = (key: string, values?: TextValues) => string;

/**
 * The notice text of `key`: English when the UI language is exactly "en", Chinese
 * otherwise; an unknown key reads as itself. Each `{name}` is replaced once.
 */
export const noticeText: NoticeLookup = (key, values) => {
  const entry = Object.hasOwn(NOTICE_TEXTS, key) ? NOTICE_TEXTS[key] : undefined;
  let text = entry ? entry[currentLanguage() === "en" ? 1 : 0] : key;
  for (const [name, value] of Object.entries(values ?? {})) {
    const plain = String(value);
    text = text.replace(`{${name}}`, () => plain);
  }
  return text;
};

/** The hint of a notice code, or empty when the table has none. */
export function codeHint(code: string): string {
  const key = `${code}.hint`;
  return code && Object.hasOwn(NOTICE_TEXTS, key) ? noticeText(key) : "";
}
