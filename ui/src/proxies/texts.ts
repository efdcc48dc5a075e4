// Fixed texts of the proxy centre that more than one screen shows.

/**
 * The host of the exit-lookup service that every proxy check asks through the proxy. The
 * native check takes its address from its own setting; this is that setting's default,
 * which the page names in the privacy line and in the check consent.
 */
export const EXIT_LOOKUP_HOST = 'ipcheck.dovevid.com'

// On Linux the secrets live in the desktop's Secret Service, not a Windows store.
export const PRIVACY_LINE_BEFORE =
  '认证信息仅保存于系统凭据库。检测结果有效 24 小时；检测期间禁止启动对应环境，出口 IP 与已确认基线不同也会持续闭锁。检测只通过当前代理访问 '
export const PRIVACY_LINE_AFTER =
  '：首次 5 秒无响应会重建连接一次，请求总时限 15 秒；失败后最多再用 3 秒做不携带凭据的节点可达性诊断，绝不改用本机直连。'
