import { render } from "preact";
import { AppRoot } from "./app/AppRoot";
import "./styles.css";

const root = document.getElementById("root");
if (root) render(<AppRoot />, root);
