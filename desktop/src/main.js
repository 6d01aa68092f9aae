let greetInputEl;
let greetMsgEl;

async function greet() {
  const api = window.__LUMETRA__;
  if (!api) {
    greetMsgEl.textContent = "The page API is not available here.";
    return;
  }
  try {
    greetMsgEl.textContent = await api.core.invoke("greet", { name: greetInputEl.value });
  } catch (error) {
    greetMsgEl.textContent = String(error);
  }
}

window.addEventListener("DOMContentLoaded", () => {
  greetInputEl = document.querySelector("#greet-input");
  greetMsgEl = document.querySelector("#greet-msg");
  document.querySelector("#greet-form").addEventListener("submit", (e) => {
    e.preventDefault();
    greet();
  });
});
