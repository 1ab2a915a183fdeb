// The game's web site, without a final "/". The build may name another one
// (a test site) through VITE_QUORVIN_SITE_URL; the launcher's own news
// request uses the same root.
export const SITE_URL = (import.meta.env.VITE_QUORVIN_SITE_URL || 'https://quorvin.example').replace(/\/+$/, '');
