// "代理分配": the dialog of one assignment preview (fill, replace or exit-conflict repair).
// It shows the plan as the back end computed it; the confirm re-previews before committing.
import type { AssignmentPolicy, AssignmentPreview, ExitConflictAudit } from './proxyAssignmentRuntimeApi'

export interface ProxyAssignmentModalProps {
  preview: AssignmentPreview
  audit: ExitConflictAudit | null
  busy: boolean
  close: () => void
  changePolicy: (policy: AssignmentPolicy) => void
  confirm: () => void
}

const POST_RULE =
  '确认前会刷新权威预检；提交时后端在互斥锁内重算令牌，并在原子写入后重新读取每个环境的代理绑定。任一状态漂移或落盘复核失败都会停止可信流程并要求刷新。'

export function ProxyAssignmentModal({ preview, audit, busy, close, changePolicy, confirm }: ProxyAssignmentModalProps) {
  const repair = preview.mode === 'resolve-exit-conflicts'
  const replace = preview.mode === 'replace-unavailable'
  const unique = preview.policy === 'unique-confirmed-exit'
  const done = preview.assignable + preview.unchangedProfiles
  const ready = preview.blocked === 0 && preview.unassignedProfiles === 0 && done === preview.requested
  const title = repair ? '修复出口冲突' : replace ? '批量替换异常代理' : '批量分配在线代理'
  let banner = '当前不能提交'
  if (ready) {
    if (repair) banner = preview.assignable > 0 ? '出口冲突可安全修复' : '所选环境出口已经独立'
    else banner = replace ? '全部异常绑定可安全替换' : '全部环境可安全分配'
  }
  const rule = repair
    ? '只处理已停止且使用代理池的环境：按环境身份固定顺序保留第一个健康且已确认的独立出口；重复出口、被未选环境占用的出口、未确认出口和不可用线路会换成未占用的新出口。手动代理与未分配环境会阻止提交。'
    : replace
      ? '只允许替换已停止且当前代理已停用、到期、检测失效、出口待确认、凭据缺失或记录缺失的代理池绑定；健康代理与手动代理不会被替换。'
      : '只为已停止且尚未配置代理的环境分配可用线路。'
  const action = repair
    ? `确认修复 ${preview.replacedProfiles} 个`
    : replace
      ? `确认替换 ${preview.replacedProfiles} 个`
      : `确认分配 ${preview.assignable} 个`
  const canConfirm = ready && !busy && (!repair || preview.assignable > 0)
  return (
    <div
      className="vodu-backdrop"
      onClick={(event) => {
        if (event.target === event.currentTarget && !busy) close()
      }}
    >
      <div className="vodu-dialog-card vodu-proxy-dialog" role="dialog" aria-modal="true" aria-labelledby="vodu-assign-title">
        <p className="vodu-eyebrow">PROXY POOL ASSIGNMENT</p>
        <h2 id="vodu-assign-title">{title}</h2>
        <label className="vodu-field">
          <span>分配策略</span>
          <select
            value={preview.policy}
            disabled={busy || repair}
            onChange={(event) => changePolicy(event.target.value as AssignmentPolicy)}
          >
            <option value="capacity-balanced">容量均衡（兼容现有上限）</option>
            <option value="unique-confirmed-exit">严格独立出口（推荐多账号）</option>
          </select>
        </label>
        <p className="vodu-note">
          {unique
            ? '只使用已确认、未被其他代理池环境占用且本批不重复的公网出口；未知出口和同出口的重复线路不会进入计划。手动代理因没有可核对的代理池出口，不参与占用判断。'
            : '按线路延迟与容量分配，同一代理或同一确认出口可按已配置容量复用。'}
        </p>
        {repair && audit?.status === 'verified' && (
          <div className="vodu-note">
            <p>{`已扫描全部 ${audit.profilesScanned} 个环境`}</p>
            <p>
              {`发现 ${audit.conflictGroups} 组共享出口，涉及 ${audit.conflictProfiles} 个环境；本批纳入 ${audit.batchProfileIds.length} 个已停止环境，${audit.runningConflictProfiles} 个运行中冲突未接管。`}
            </p>
            {audit.unconfirmedExitProfiles > 0 && <p>{`另有 ${audit.unconfirmedExitProfiles} 个代理池环境因出口未确认而无法判断。`}</p>}
            {audit.hasMore && (
              <p>{`本批完成后仍有 ${audit.remainingStoppedConflictProfiles} 个已停止冲突环境，需重新扫描下一批。`}</p>
            )}
          </div>
        )}
        <div className={ready ? 'vodu-notice' : 'vodu-sync-warning vodu-warning'} role="status">
          <strong>{banner}</strong>
          <span>{`${done}/${preview.requested}`}</span>
        </div>
        <dl className="vodu-proxy-counts">
          <div>
            <dt>{unique ? '可用独立出口' : '可用代理线路'}</dt>
            <dd>{preview.availableProxies}</dd>
          </div>
          <div>
            <dt>{unique ? '独立出口容量' : '剩余分配容量'}</dt>
            <dd>{preview.availableProxySlots}</dd>
          </div>
          <div>
            <dt>{repair ? '尚待修复环境' : replace ? '尚待替换环境' : '尚缺代理环境'}</dt>
            <dd>{preview.unassignedProfiles}</dd>
          </div>
          <div>
            <dt>本次替换数量</dt>
            <dd>{preview.replacedProfiles}</dd>
          </div>
          <div>
            <dt>已保持独立</dt>
            <dd>{preview.unchangedProfiles}</dd>
          </div>
        </dl>
        {preview.blockers.map((text, index) => (
          <p key={index} className="vodu-warning-text">
            {text}
          </p>
        ))}
        {preview.pairs.length > 0 && (
          <table className="vodu-assign-plan">
            <thead>
              <tr>
                <th>环境</th>
                <th>代理</th>
                <th>质量</th>
              </tr>
            </thead>
            <tbody>
              {preview.pairs.map((pair) => (
                <tr key={pair.profileId}>
                  <td>{pair.profileName}</td>
                  <td>{pair.proxyName}</td>
                  <td>{`${pair.latencyMs} ms${pair.country ? ` · ${pair.country}` : ''}`}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
        <p className="vodu-note">
          {rule}
          {POST_RULE}
        </p>
        <div className="vodu-actions">
          <button type="button" className="vodu-button" disabled={busy} onClick={close}>
            取消
          </button>
          <button type="button" className="vodu-button vodu-button-primary" disabled={!canConfirm} onClick={confirm}>
            {action}
          </button>
        </div>
      </div>
    </div>
  )
}
