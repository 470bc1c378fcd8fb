export const userAvatars = [
  "/avatar/horse-2297.png",
  "/avatar/kelana-8138.png",
  "/avatar/kita-tertawa-3446.png",
  "/avatar/kita-tertawa-8428.png",
  "/avatar/mungkin-nanti-3606.png",
];

/** A 32-bit string hash of the id's decimal text (h = h * 31 + c, wrapping), made positive. */
export function avatarHash(userId: number | string): number {
  const text = String(userId);
  let h = 0;
  for (let i = 0; i < text.length; i++) h = (Math.imul(h, 31) + text.charCodeAt(i)) | 0;
  return Math.abs(h);
}

export function avatarFor(userId: number | string): string {
  return userAvatars[avatarHash(userId) % userAvatars.length];
}
