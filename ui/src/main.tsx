import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { invoke, listen, onFileDrag, openUrl, setTitle } from "./host";
import { PageContext } from "./shell/context";
import { warmDateFormats } from "./mail/format";
import { installEngineMenuRule } from "./shell/engine_menu";
import { Shell } from "./shell/Shell";
import { installHistory, startPage, subscribeEvents, syncUnreadTotal } from "./state/page";
import { createRuntime } from "./state/runtime";
import "./styles.css";

// Everything that must happen once per page load runs here, outside React: StrictMode runs
// effects twice, and a second start-up would send every call twice.
const rt = createRuntime({ invoke, setTitle, listen, onFileDrag, openUrl });
const history = installHistory(rt);

installEngineMenuRule();
const root = document.getElementById("root");
if (!root) throw new Error("#root element missing from index.html");
createRoot(root).render(
  <StrictMode>
    <PageContext value={{ rt, history }}>
      <Shell />
    </PageContext>
  </StrictMode>,
);

void startPage(rt);
subscribeEvents(rt);
syncUnreadTotal(rt);
// While the start-up calls are out.
setTimeout(warmDateFormats, 0);
