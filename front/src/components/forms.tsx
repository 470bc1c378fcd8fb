import type { ReactNode } from "react";
import { Text, TextField } from "@radix-ui/themes";

/** A labelled field with its own error line under it. */
export function FormField({
  label,
  error,
  children,
}: {
  label: string;
  error?: string | null;
  children: ReactNode;
}) {
  return (
    <label className="form-field">
      <Text size="2" weight="bold">{label}</Text>
      {children}
      {error && (
        <Text size="1" color="red" role="alert">
          {error}
        </Text>
      )}
    </label>
  );
}

export function TextInput(props: React.ComponentProps<typeof TextField.Root>) {
  return <TextField.Root size="3" {...props} />;
}

const emailPattern = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;
export const isEmail = (s: string) => emailPattern.test(s.trim());
