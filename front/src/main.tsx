import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { BrowserRouter } from "react-router";
import { Theme } from "@radix-ui/themes";
import { Toaster } from "sonner";
import { App } from "./app/App";
import { LocaleProvider } from "./app/context";
import "./styles.css";

// The shell opens the first window on "index.html"; the routes start at "/".
if (window.location.pathname === "/index.html") {
  window.history.replaceState(null, "", "/" + window.location.search + window.location.hash);
}

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Theme appearance="light" accentColor="gray" grayColor="sand" radius="none" scaling="100%" panelBackground="solid">
      <LocaleProvider>
        <BrowserRouter>
          <App />
        </BrowserRouter>
      </LocaleProvider>
      <Toaster
        position="top-right"
        offset={{ top: "calc(4rem + env(safe-area-inset-top))" }}
        toastOptions={{ className: "pictova-toast" }}
      />
    </Theme>
  </StrictMode>,
);
