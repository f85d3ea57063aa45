// Orvane start page: shown until the full web interface is laid into the program.
const root = document.getElementById("root");

function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text) node.textContent = text;
  return node;
}

const page = element("main", "orvane-page");
const logo = element("img", "orvane-logo");
logo.src = new URL("../orvane_logo.png", import.meta.url).href;
logo.alt = "Orvane logo";
page.appendChild(logo);
page.appendChild(element("h1", "orvane-title", "Orvane"));
page.appendChild(element("p", "orvane-note", "A local platform for AI agents."));
const route = element("p", "orvane-route");
route.textContent = "Page: " + window.location.pathname;
page.appendChild(route);
root.replaceChildren(page);
