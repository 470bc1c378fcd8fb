import { log } from "./log";
import { osPlatform, osVersion } from "../native/client";

export type OsName = "windows" | "macos" | "linux" | "ios" | "android" | string;

export interface PlatformInfo {
  os: OsName;
  version: string;
  edgeToEdge: boolean;
}

export async function readPlatform(): Promise<PlatformInfo> {
  const [os, version] = await Promise.all([osPlatform(), osVersion().catch(() => "")]);
  log.info("Checking edge-to-edge layout. Platform: " + os + ", Version: " + version);
  // Television detection is a mobile service; desktops are never edge to edge.
  const edgeToEdge = os === "ios" || os === "android";
  return { os, version, edgeToEdge };
}

/** Local image generation is offered on macOS and iOS only. */
export const canImagine = (os: OsName) => os === "macos" || os === "ios";
/** The assistant and the model list exist on macOS, iOS and Android. */
export const hasAssistant = (os: OsName) => os === "macos" || os === "ios" || os === "android";
export const isMobile = (os: OsName) => os === "ios" || os === "android";
