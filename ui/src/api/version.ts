/** The running application version; results that carry `appVersion` must name it. */
export const APP_VERSION = '11.0.28'
