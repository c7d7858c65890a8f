import { StrictMode } from "react";
import "./styles/index.css";
import { createRoot } from "react-dom/client";

function Placeholder() {
  return <div>Velmoran</div>;
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Placeholder />
    </StrictMode>,
  );
}
