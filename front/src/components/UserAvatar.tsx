import { Avatar } from "@radix-ui/themes";
import { avatarFor } from "../lib/avatar";

/** Users get one of our own avatars by the hash of their id; backend pictures are not used. */
export function UserAvatar({
  userId,
  name,
  size = "2",
}: {
  userId: number | string;
  name?: string | null;
  size?: "1" | "2" | "3" | "4" | "5" | "6";
}) {
  return (
    <Avatar
      size={size}
      radius="full"
      src={avatarFor(userId)}
      fallback={(name ?? "?").slice(0, 1).toUpperCase()}
      alt={name ?? ""}
    />
  );
}
