import { render } from "preact";
import { AppRoot } from "./app/AppRoot";
import { updateFlow } from "./update";
import { registerUpdateFlow } from "./update/seam";
import "./styles.css";

registerUpdateFlow(updateFlow);
const root = document.getElementById("root");
if (root) render(<AppRoot />, root);
