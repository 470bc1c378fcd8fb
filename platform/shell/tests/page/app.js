// Test page: shows a command's answer, a native event and a rejection, and
// tells the native side when it has painted.
const shell = window.__SHELL__;
const show = (id, text) => { document.getElementById(id).textContent = text; };

async function main() {
  await shell.event.listen("tick", (e) => {
    show("event", String(e.payload.n));
    requestAnimationFrame(() => requestAnimationFrame(() => {
      shell.invoke("event_shown", { text: document.getElementById("event").textContent });
    }));
  });
  await shell.deepLink.onOpenUrl((urls) => show("link", urls[0]));
  show("answer", await shell.invoke("greet", { name: "page" }));
  try {
    await shell.invoke("fail", {});
  } catch (error) {
    show("error", typeof error === "string" ? error : JSON.stringify(error));
  }
  document.getElementById("greet").addEventListener("click", async () => {
    show("answer", await shell.invoke("greet", { name: "button" }));
  });
  requestAnimationFrame(() => requestAnimationFrame(() => {
    shell.invoke("page_ready", { answer: document.getElementById("answer").textContent,
                                 error: document.getElementById("error").textContent });
  }));
}

main().catch((e) => show("error", "page failed: " + e));
