import { toast } from "sonner";

export const notify = {
  info: (text: string) => toast(text),
  success: (text: string) => toast.success(text),
  error: (text: string) => toast.error(text),
};
