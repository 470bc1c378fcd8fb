import type { Dictionary, LocaleCode } from "../lib/locale";
import en from "./en";
import id from "./id";
import es from "./es";
import fr from "./fr";
import de from "./de";
import ja from "./ja";
import ko from "./ko";
import zh from "./zh";
import sv from "./sv";

export type { MessageKey } from "./en";

export const dictionaries: Record<LocaleCode, Dictionary> = { en, id, es, fr, de, ja, ko, zh, sv };
