// Placeholder front-end until the single-page application is built.
const app = document.getElementById('app');
const icp = document.getElementById('indexicp');
app.innerHTML = '<main class="karuv-placeholder"><h1>karuv</h1><p>网盘服务已启动</p></main>';
if (icp && icp.value) {
  const footer = document.createElement('footer');
  footer.textContent = icp.value;
  document.body.appendChild(footer);
}
