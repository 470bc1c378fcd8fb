import { useEffect, useRef, useState } from "react";
import { Link, useLocation } from "react-router";
import { Tooltip } from "@radix-ui/themes";
import { Flag, House, LogIn, Search, User } from "lucide-react";
import { useCurrentUser, useLocale } from "../app/context";
import { nav } from "../i18n/nav";
import { balanceText } from "../lib/balance";
import { isTabActive, type Tab } from "../lib/tabs";
import { navTap } from "../lib/haptics";

/** Scales to 110% for 300 ms whenever the value changes from a non-zero one. */
export function useBump(value: number): boolean {
  const last = useRef(value);
  const [bump, setBump] = useState(false);
  useEffect(() => {
    const before = last.current;
    last.current = value;
    if (before === value || before === 0) return;
    setBump(true);
    const id = setTimeout(() => setBump(false), 300);
    return () => clearTimeout(id);
  }, [value]);
  return bump;
}

export function TopBar() {
  const { currentUser } = useCurrentUser();
  const { tag } = useLocale();
  const balance = currentUser?.user.glimmet_balance ?? 0;
  const bump = useBump(balance);
  return (
    <header className="top-bar">
      <div className="bar-inner">
        <Link to="/" className="app-name" onClick={navTap}>
          <span className="app-mark" aria-hidden />
          {nav.appName}
        </Link>
        <div className="flex items-center gap-2">
          <Tooltip content={nav.balanceTooltip}>
            <Link to="/glimmets" className="balance-chip" onClick={navTap} data-testid="balance-chip">
              <span className={bump ? "bump" : undefined}>{balanceText(balance, tag)}</span>
            </Link>
          </Tooltip>
          <Tooltip content={nav.reportTooltip}>
            <Link to="/report-content" className="icon-link" aria-label={nav.reportTooltip} onClick={navTap}>
              <Flag size={16} strokeWidth={2} />
            </Link>
          </Tooltip>
        </div>
      </div>
    </header>
  );
}

function TabLink({ tab, to, label, icon }: { tab: Tab; to: string; label: string; icon: React.ReactNode }) {
  const { pathname } = useLocation();
  const active = isTabActive(tab, pathname);
  return (
    <Tooltip content={label}>
      <Link
        to={to}
        className={`tab ${active ? "is-active" : ""}`}
        aria-current={active ? "page" : undefined}
        aria-label={label}
        onClick={navTap}
        data-testid={`tab-${tab}`}
      >
        {icon}
        <span className="tab-label">{label}</span>
      </Link>
    </Tooltip>
  );
}

export function BottomBar() {
  const { currentUser } = useCurrentUser();
  return (
    <nav className="bottom-bar">
      <div className="bar-inner justify-around">
        <TabLink tab="home" to="/" label={nav.home} icon={<House size={20} />} />
        <TabLink tab="search" to="/search" label={nav.search} icon={<Search size={20} />} />
        {currentUser ? (
          <TabLink
            tab="profile"
            to={`/profile?userId=${currentUser.user.id}`}
            label={nav.profile}
            icon={<User size={20} />}
          />
        ) : (
          <TabLink tab="login" to="/login" label={nav.login} icon={<LogIn size={20} />} />
        )}
      </div>
    </nav>
  );
}
