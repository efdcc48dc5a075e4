// The command layer: the one way the pages reach native commands, the result rules
// every screen checks its results with, and one wrapper per command.
export { APP_VERSION } from './version'
export { isDesktop, listenNative } from './bridge'
export { callCommand } from './call'
export { DESKTOP_ONLY_MESSAGE } from './demo'
export * from './rules'
export * from './startup'
