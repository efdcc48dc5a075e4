export { APP_VERSION } from './api/version.ts'

export const PRODUCT_NAME = 'Dovevid'

/** The maker's web address, shown in the page title and the sidebar brand. */
export const MAKER_WEB_ADDRESS = 'dovevid.com'
