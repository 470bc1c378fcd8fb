import { useEffect, useRef, useState, type KeyboardEvent } from "react";
import { Link, useNavigate } from "react-router";
import { Avatar, Badge, Button, Card, Flex, Heading, Text, TextArea } from "@radix-ui/themes";
import { Cpu, Lock, Sparkles } from "lucide-react";
import { useCurrentUser, useLocale, usePlatform } from "../app/context";
import {
  chatClearHistory,
  chatGetHistory,
  chatGetStatus,
  chatLoadModel,
  chatSendMessage,
  chatUnloadModel,
  listEnhancerModels,
  listSupportedHfModels,
  onChatReply,
  onChatStatus,
  type Unlisten,
} from "../native/client";
import type { ChatMessage, ChatStatus, EnhancerModelInfo, PresetId } from "../native/types";
import { isMobile } from "../lib/platform";
import { errorText } from "../lib/errors";
import { haptics, navTap } from "../lib/haptics";
import { log } from "../lib/log";
import { notify } from "../lib/notify";
import type { MessageKey } from "../i18n";

const statusLabels: Record<ChatStatus, [MessageKey, MessageKey | null]> = {
  unloaded: ["pikto.offline", "pikto.offlineText"],
  loading: ["pikto.waking", "pikto.wakingText"],
  ready: ["pikto.online", null],
  generating: ["pikto.online", null],
  error: ["pikto.errorLabel", "pikto.errorText"],
};

function useListener<T>(subscribe: (h: (p: T) => void) => Promise<Unlisten>, handler: (p: T) => void) {
  const ref = useRef(handler);
  ref.current = handler;
  useEffect(() => {
    let stop: Unlisten | null = null;
    let closed = false;
    subscribe((p) => ref.current(p))
      .then((u) => (closed ? u() : (stop = u)))
      .catch((e) => log.error("Failed to listen: ", e));
    return () => {
      closed = true;
      stop?.();
    };
  }, [subscribe]);
}

export function PiktoSettings() {
  const { t } = useLocale();
  const { os } = usePlatform();
  const mobile = isMobile(os);
  const [presets, setPresets] = useState<EnhancerModelInfo[]>([]);
  const [choice, setChoice] = useState<PresetId | null>(mobile ? "qwen25_1_5b" : null);
  const [status, setStatus] = useState<ChatStatus>("unloaded");
  const [modelName, setModelName] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [switching, setSwitching] = useState(false);
  const statusRef = useRef(status);
  statusRef.current = status;
  const switchingRef = useRef(switching);
  switchingRef.current = switching;

  useEffect(() => {
    (async () => {
      const [all, supported] = await Promise.all([listEnhancerModels(), listSupportedHfModels()]);
      const downloaded = new Set(supported.models.filter((m) => m.is_downloaded).map((m) => m.model_id));
      const kept = all.filter((p) => downloaded.has(p.model_id));
      setPresets(kept);
      setChoice((c) => {
        if (os === "macos" && c === null) return kept.find((p) => p.is_default)?.id ?? null;
        if (mobile && !kept.some((p) => p.id === c)) return kept[0]?.id ?? null;
        return c;
      });
      const s = await chatGetStatus();
      setStatus(s.status);
      setModelName(s.model_name);
      const named = kept.find((p) => p.name === s.model_name);
      if (named) setChoice(named.id);
    })().catch((e) => log.error("Failed to read the assistant's state: ", e));
  }, [os, mobile]);

  useListener(onChatStatus, (e) => {
    const before = statusRef.current;
    setStatus(e.status);
    setModelName(e.model_name ?? null);
    if (e.error) setError(e.error);
    if (before === "loading" && e.status === "ready") {
      notify.success(t("pikto.ready"));
      haptics.selection();
      setSwitching(false);
    } else if (e.status === "unloaded" && before !== "unloaded" && !switchingRef.current) {
      notify.info(t("pikto.offlineNotice"));
    } else if (e.status === "error") {
      notify.error(t("pikto.couldNotStart"));
      setSwitching(false);
    }
  });

  async function start() {
    haptics.selection();
    setStatus("loading");
    try {
      await chatLoadModel(choice);
    } catch (e) {
      log.error("Failed to start Pikto: ", e);
      setStatus("error");
      setError(errorText(e));
    }
  }

  async function stop() {
    haptics.selection();
    const before = status;
    setStatus("loading");
    try {
      await chatUnloadModel();
    } catch (e) {
      log.error("Failed to stop Pikto: ", e);
      setStatus(before);
      setError(errorText(e));
    }
  }

  async function choose(p: EnhancerModelInfo) {
    if (status === "loading" || switching) return;
    haptics.selection();
    setChoice(p.id);
    if (status !== "ready" && status !== "error") return;
    setSwitching(true);
    try {
      await chatUnloadModel();
      await chatLoadModel(p.id);
    } catch (e) {
      log.error("Could not switch: ", e);
      notify.error(t("pikto.couldNotSwitch"));
      setSwitching(false);
    }
  }

  const [label, second] = statusLabels[status];
  const busy = status === "loading" || switching;
  return (
    <div className="screen">
      <Card className="paper-card">
        <Flex gap="4" align="center" p="2" wrap="wrap">
          <Avatar size="6" radius="full" src="/avatar/pikto.png" fallback="P" />
          <div className="min-w-0 flex-1">
            <Heading as="h1" size="5">{t("pikto.name")}</Heading>
            <Text as="p" size="2" color="gray">{t("pikto.tagline")}</Text>
            <Flex align="center" gap="2" mt="2">
              <span className={`status-dot is-${status}`} aria-hidden />
              <Text size="2" weight="bold" data-testid="pikto-status">{t(label)}</Text>
            </Flex>
            <Text as="p" size="1" color="gray">
              {second ? t(second) : (modelName ?? t("pikto.readyText"))}
            </Text>
          </div>
          {status === "ready" ? (
            <Button variant="outline" onClick={stop}>{t("pikto.turnOff")}</Button>
          ) : (
            <Button onClick={start} disabled={busy || presets.length === 0} data-testid="pikto-start">
              {busy ? t("pikto.waking") : t("pikto.start")}
            </Button>
          )}
        </Flex>
        {error && (
          <div className="inline-error" role="alert">
            <Text size="1">{error}</Text>
            <button type="button" onClick={() => setError(null)} aria-label={t("pikto.hideError")}>
              ✕
            </button>
          </div>
        )}
      </Card>

      <div className="section-label">{t("pikto.intelligence")}</div>
      <Text as="p" size="2" color="gray" mb="3">{t("pikto.intelligenceText")}</Text>
      {presets.length === 0 ? (
        <div className="empty-state p-5">
          <Text as="p" weight="bold">{os === "macos" ? t("pikto.noModelsDesktop") : t("pikto.noModel")}</Text>
          <Text as="p" size="2" color="gray" mb="3">
            {os === "macos" ? t("pikto.noModelsDesktopText") : t("pikto.noModelText")}
          </Text>
          <Button asChild variant="outline" size="1">
            <Link to="/settings/model-list" onClick={navTap}>{t("pikto.openModels")}</Link>
          </Button>
        </div>
      ) : (
        <Flex direction="column" gap="2" role="radiogroup">
          {presets.map((p) => {
            const active = p.id === choice;
            return (
              <button
                key={p.id}
                type="button"
                role="radio"
                aria-checked={active}
                className={`settings-entry ${active ? "is-current" : ""}`}
                onClick={() => choose(p)}
              >
                <div className="min-w-0 text-left">
                  <Flex gap="2" align="center">
                    <Text weight="bold" size="2">{p.name}</Text>
                    {p.is_default && <Badge size="1">{t("pikto.recommended")}</Badge>}
                  </Flex>
                  <Text as="p" size="1" color="gray">{t("pikto.memory", { memory: p.approx_memory })}</Text>
                </div>
                {active && (
                  <Text size="1">
                    {switching ? t("pikto.switching") : status === "loading" ? t("pikto.loadingModel") : status === "ready" ? t("pikto.active") : ""}
                  </Text>
                )}
              </button>
            );
          })}
        </Flex>
      )}
      <Text as="p" size="1" color="gray" mt="5">
        {t("pikto.footer")}
        {os === "macos" ? t("pikto.footerDesktop") : t("pikto.footerMobile")}
      </Text>
    </div>
  );
}

// ---- chat ----

interface Line {
  role: string;
  content: string;
  duration?: string | null;
}

/** The assistant's answer after a failure: a load problem points to the settings. */
export function chatFailureMessage(error: string, t: (k: MessageKey) => string): string {
  return /Failed to load|Failed to build|Failed to lazy-load/.test(error) ? t("chat.troubleStarting") : t("chat.sorry");
}

function ChatLanding() {
  const { t } = useLocale();
  const navigate = useNavigate();
  const points: [React.ReactNode, MessageKey, MessageKey][] = [
    [<Lock size={16} key="l" />, "chat.private", "chat.privateText"],
    [<Cpu size={16} key="c" />, "chat.onDevice", "chat.onDeviceText"],
    [<Sparkles size={16} key="s" />, "chat.smart", "chat.smartText"],
  ];
  return (
    <div className="screen">
      <Flex direction="column" align="center" gap="3" className="text-center">
        <Avatar size="7" radius="full" src="/avatar/pikto.png" fallback="P" />
        <Heading as="h1" size="7">{t("chat.meet")}</Heading>
        <Text size="2" color="gray" className="max-w-md">{t("chat.meetText")}</Text>
      </Flex>
      <Flex direction="column" gap="2" my="6">
        {points.map(([icon, title, text]) => (
          <Card key={title} className="paper-card">
            <Flex gap="3" align="center">
              {icon}
              <div>
                <Text as="p" weight="bold" size="2">{t(title)}</Text>
                <Text as="p" size="1" color="gray">{t(text)}</Text>
              </div>
            </Flex>
          </Card>
        ))}
      </Flex>
      <Flex direction="column" align="center" gap="3">
        <Button size="3" onClick={() => { navTap(); navigate("/login"); }}>{t("common.login")}</Button>
        <Text size="2">
          {t("auth.noAccount")}{" "}
          <Link to="/register" className="text-link" onClick={navTap}>{t("common.register")}</Link>
        </Text>
      </Flex>
    </div>
  );
}

export function PiktoChat() {
  const { currentUser } = useCurrentUser();
  return currentUser ? <Chat /> : <ChatLanding />;
}

function Chat() {
  const { t } = useLocale();
  const [lines, setLines] = useState<Line[]>(() => [{ role: "assistant", content: t("chat.greeting") }]);
  const [status, setStatus] = useState<ChatStatus>("unloaded");
  const [defaultPreset, setDefaultPreset] = useState<PresetId | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [text, setText] = useState("");
  const [waiting, setWaiting] = useState(false);
  const end = useRef<HTMLDivElement>(null);
  const reply = useRef<Unlisten | null>(null);

  const scroll = () => setTimeout(() => end.current?.scrollIntoView?.({ behavior: "smooth" }), 0);

  useEffect(() => {
    listEnhancerModels()
      .then((rows) => setDefaultPreset(rows.find((r) => r.is_default)?.id ?? null))
      .catch((e) => log.error("Failed to list presets: ", e));
    chatGetStatus()
      .then((s) => setStatus(s.status))
      .catch((e) => log.error("Failed to read the chat status: ", e));
    chatGetHistory()
      .then((h: ChatMessage[]) => {
        if (h.length) setLines([{ role: "assistant", content: t("chat.greeting") }, ...h.map((m) => ({ role: m.role, content: m.content }))]);
      })
      .catch((e) => log.error("Failed to read the chat history: ", e));
    return () => reply.current?.();
    // The greeting is taken once, in the language of the moment the chat opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useListener(onChatStatus, (e) => {
    setStatus(e.status);
    if (e.error) setError(e.error);
  });

  function fail(e: unknown) {
    const message = errorText(e);
    setError(message);
    setLines((l) => [...l, { role: "assistant", content: chatFailureMessage(message, t) }]);
    setWaiting(false);
    scroll();
  }

  async function send() {
    const message = text.trim();
    if (!message || waiting) return;
    setError(null);
    setText("");
    setLines((l) => [...l, { role: "user", content: message }]);
    setWaiting(true);
    scroll();
    try {
      reply.current = await onChatReply((r) => {
        reply.current?.();
        reply.current = null;
        if (r.error) {
          setError(r.error);
          setLines((l) => [...l, { role: "assistant", content: chatFailureMessage(r.error!, t) }]);
        } else {
          setLines((l) => [
            ...l,
            { role: "assistant", content: r.reply || t("chat.emptyResponse"), duration: r.duration != null ? String(r.duration) : null },
          ]);
        }
        setWaiting(false);
        scroll();
      });
      if (status !== "ready" && status !== "generating") await chatLoadModel(defaultPreset);
      await chatSendMessage(message);
    } catch (e) {
      log.error("Failed to send the message: ", e);
      reply.current?.();
      reply.current = null;
      fail(e);
    }
  }

  async function clear() {
    haptics.selection();
    try {
      await chatClearHistory();
      setLines([{ role: "assistant", content: t("chat.fresh") }]);
      setError(null);
    } catch (e) {
      log.error("Failed to clear the chat: ", e);
      setError(errorText(e));
    }
  }

  function onKey(e: KeyboardEvent<HTMLTextAreaElement>) {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      void send();
    }
  }

  const headerStatus =
    status === "ready" ? t("pikto.online") : status === "generating" ? t("chat.typing") : status === "loading" ? t("pikto.waking") : t("chat.available");

  return (
    <div className="screen chat">
      <Flex justify="between" align="center" mb="4" className="chat-header">
        <Flex gap="3" align="center">
          <span className="avatar-with-dot">
            <Avatar size="3" radius="full" src="/avatar/pikto.png" fallback="P" />
            <span className={`status-dot is-${status}`} aria-hidden />
          </span>
          <div>
            <Text as="p" weight="bold">{t("pikto.name")}</Text>
            <Text as="p" size="1" color="gray" data-testid="chat-status">{headerStatus}</Text>
          </div>
        </Flex>
        <Button variant="outline" size="1" onClick={clear}>{t("chat.clear")}</Button>
      </Flex>
      <div className="chat-lines" aria-live="polite">
        {lines.map((l, i) => (
          <div key={i} className={`chat-line is-${l.role === "user" ? "user" : "assistant"}`}>
            <div className="bubble">{l.content}</div>
            {l.duration && <Text size="1" color="gray">⏱ {l.duration}</Text>}
          </div>
        ))}
        {waiting && (
          <div className="chat-line is-assistant">
            <div className="bubble is-thinking">{status === "loading" ? t("chat.gettingReady") : t("chat.thinking")}</div>
          </div>
        )}
        <div ref={end} />
      </div>
      {error && (
        <div className="inline-error" role="alert" data-testid="chat-error">
          <Text size="1">{error}</Text>
        </div>
      )}
      <Flex gap="2" mt="3" align="end" className="chat-input">
        <TextArea
          className="flex-1"
          value={text}
          placeholder={t("chat.placeholder")}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={onKey}
          rows={2}
        />
        <Button size="3" onClick={() => void send()} disabled={text.trim() === "" || waiting}>
          {t("chat.send")}
        </Button>
      </Flex>
    </div>
  );
}

