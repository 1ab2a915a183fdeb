// The game's player host, without a final "/": the page frames its player
// and takes window messages from it alone. The build names it through
// VITE_QUORVIN_PLAYER_ORIGIN; it must be the frame source of the launcher's
// page policy, which the same build setting fills in.
export const PLAYER_ORIGIN = (import.meta.env.VITE_QUORVIN_PLAYER_ORIGIN || 'https://musica.quorvin.example').replace(
  /\/+$/,
  '',
);
